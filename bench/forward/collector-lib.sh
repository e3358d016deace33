# Shared by the forwarding benchmarks (sourced): a free loopback port, and a CA with the
# collector's certificate (central.test) and the station's (station.test) made for one run.

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_test_certs DIR CA_NAME: ca.pem, central.pem/.key and station.pem/.key in DIR;
# false when openssl could not make them.
make_test_certs() {
  mkdir -p "$1" && (
    cd "$1"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=$2"
    for who in central station; do
      printf 'subjectAltName=DNS:%s.test\n' "$who" > "$who.cnf"
      openssl req -newkey rsa:2048 -nodes -keyout "$who.key" -out "$who.csr" -subj "/CN=$who.test"
      openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$who.pem" \
        -days 2 -extfile "$who.cnf"
    done
  ) >/dev/null 2>&1
}

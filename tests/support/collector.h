// A central collector for the forwarding tests: a real rsyslogd on 127.0.0.1 with its
// own configuration (imtcp, imudp, a unix socket, imrelp with or without TLS, imtcp with
// TLS), writing every message into a file of columns (the structured data shown), one
// file of the messages as received (RFC 5424, the central store) and one such file per
// host; trace areas ("worlds": an HMI directory, an IPC namespace, a server) that
// forward to it; test certificates made with openssl.
//
// Tests skip with a message when rsyslogd or a module they need is not installed.
#pragma once

#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QDir>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnCollector {

inline std::string findProgram(const char* name)
{
    for (const char* dir : { "/usr/sbin", "/usr/bin", "/sbin", "/bin" }) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

using VnTest::hex;

// A free TCP and UDP port on 127.0.0.1 (free when asked; rsyslogd binds it next).
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool tcpListening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One trace area with its own HMI directory and IPC namespace; its server starts on
// demand when a tracer of the world first traces, or explicitly through serverCommand.
class World {
public:
    explicit World(const std::string& name)
    {
        static int counter = 0;
        const char* work = std::getenv("VNTRC_TEST_WORKDIR");
        base = std::string(work ? work : "/tmp") + "/" + name + "_" + std::to_string(::getpid())
            + "_" + std::to_string(++counter);
        QDir().mkpath(QString::fromStdString(base + "/hmi/trace"));
        QDir().mkpath(QString::fromStdString(base + "/tmp"));
        const char* parentNs = std::getenv("VN_TRC_IPC_NAMESPACE");
        ns = std::string(parentNs ? parentNs : "") + name + std::to_string(counter);
    }
    ~World()
    {
        if (const int pid = serverPid(); pid > 0)
            ::kill(pid, SIGTERM);
        for (VnTest::Child& c : servers)
            c.wait();
    }

    std::vector<std::string> env() const
    {
        const std::string svc = VnTest::tool("vntrcsvc");
        const char* path = std::getenv("PATH");
        std::vector<std::string> e { "VN_HMI_DIRS=" + base + "/hmi", "TMPDIR=" + base + "/tmp",
            "VN_TRC_IPC_NAMESPACE=" + ns,
            "PATH=" + svc.substr(0, svc.rfind('/')) + ":" + (path ? path : "") };
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return e;
    }
    void setting(const char* entry, const QVariant& value) const
    {
        VnHmiSettingsQt(QString::fromStdString(base + "/hmi/trace"))
            .writeEntry("vntrccfg/config", entry, value);
    }
    // A setting of the server's own file (forwarding targets, the journal switch).
    void serverSetting(const char* entry, const QVariant& value) const
    {
        VnTest::serverSetting(QString::fromStdString(base + "/hmi"), entry, value.toString());
    }
    // Changes a setting as a user does, with vntrcctl, which also tells a running server.
    void changeSetting(const std::string& name, const std::string& value) const
    {
        const VnTest::ToolResult r
            = VnTest::runTool("vntrcctl", { "settings", "set", name, value }, env());
        EXPECT_EQ(r.code, 0) << r.output;
    }
    void setCommonFlags(unsigned bits) const
    {
        VnTest::run({ VnTest::helper("server_probe"), "set-common", hex(bits) }, nullptr, env());
    }
    int serverPid() const
    {
        return VnTest::readFile(QString::fromStdString(base + "/hmi/trace/.vntrc.serverLock"))
            .trimmed()
            .toInt();
    }
    // Starts the trace server through a wrapper command (a namespace of its own) and
    // waits until it holds the trace area.
    bool startServer(const std::vector<std::string>& wrapper)
    {
        std::vector<std::string> argv = wrapper;
        argv.push_back(VnTest::tool("vntrcsvc"));
        argv.push_back("-Quiet");
        servers.push_back(VnTest::spawn(argv, false, env()));
        return VnTest::waitFor([&] { return serverPid() > 0; }, 8000);
    }
    VnTest::Child tracer(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv { VnTest::helper("forward_tracer") };
        argv.insert(argv.end(), args.begin(), args.end());
        return VnTest::spawn(argv, true, env());
    }

    std::string base;
    std::string ns;
    std::vector<std::string> extraEnv; // for the tracers and the server they start
    std::vector<VnTest::Child> servers;
};

// The receiver's side of TLS: files the test made (see TestCertificates).
// clientCert: the TLS syslog input takes only senders with a certificate of the CA.
struct ReceiverTls {
    std::string ca, cert, key;
    bool clientCert = false;
};

inline std::string rsyslogModule(const char* name)
{
    for (const char* dir : { "/usr/lib/x86_64-linux-gnu/rsyslog",
             "/usr/lib/aarch64-linux-gnu/rsyslog", "/usr/lib/rsyslog" }) {
        const std::string path = std::string(dir) + "/" + name + ".so";
        if (::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return std::string();
}

// A real rsyslogd in the foreground with its own configuration: imtcp and imudp on one
// port of 127.0.0.1, imuxsock on a socket of its own, imrelp (where installed) on a
// second port, everything into one file.
class Rsyslog {
public:
    // escapeControls "off": rsyslogd writes control characters as it gets them, so the
    // file shows whether the sender escaped them. tls: imrelp takes TLS only, and imtcp
    // takes TLS on a third port.
    explicit Rsyslog(
        const std::string& dir, bool escapeControls = true, const ReceiverTls* tls = nullptr)
        : m_dir(dir)
        , m_port(freePort())
        , m_relpPort(freePort())
        , m_tlsPort(tls ? freePort() : 0)
    {
        QDir().mkpath(QString::fromStdString(dir));
        std::string tlsTcp;
        if (tls)
            tlsTcp = "input(type=\"imtcp\" address=\"127.0.0.1\" port=\""
                + std::to_string(m_tlsPort)
                + "\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\""
                + (tls->clientCert ? "x509/certvalid" : "anon") + "\" streamDriver.CAFile=\""
                + tls->ca + "\" streamDriver.CertFile=\"" + tls->cert + "\" streamDriver.KeyFile=\""
                + tls->key + "\")\n";
        std::string relp;
        if (!rsyslogModule("imrelp").empty()) {
            relp = "module(load=\"imrelp\")\n"
                   "input(type=\"imrelp\" address=\"127.0.0.1\" port=\""
                + std::to_string(m_relpPort) + "\"" + " maxDataSize=\"64k\"";
            if (tls)
                relp += " tls=\"on\" tls.caCert=\"" + tls->ca + "\" tls.myCert=\"" + tls->cert
                    + "\" tls.myPrivKey=\"" + tls->key + "\" tls.authMode=\"certvalid\"";
            relp += ")\n";
        }
        const std::string conf = "global(workDirectory=\"" + dir + "\" maxMessageSize=\"64k\""
            + (escapeControls ? "" : " parser.escapeControlCharactersOnReceive=\"off\"")
            + ")\n"
              // A message is in the file before an input takes the next (and before imrelp
              // acknowledges it): a killed rsyslogd loses nothing it confirmed.
              "main_queue(queue.type=\"Direct\")\n"
              "module(load=\"imtcp\")\n"
              "module(load=\"imudp\")\n"
              "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
              "input(type=\"imtcp\" address=\"127.0.0.1\" port=\""
            + std::to_string(m_port)
            + "\")\n"
              // UDP has no flow control: room for a burst, or the kernel drops datagrams.
              "input(type=\"imudp\" address=\"127.0.0.1\" port=\""
            + std::to_string(m_port) + "\" rcvbufSize=\"4m\")\n" + relp + tlsTcp
            + "input(type=\"imuxsock\" Socket=\"" + socketPath()
            + "\" UseSpecialParser=\"off\""
              " ParseHostname=\"on\")\n"
              "template(name=\"fields\" type=\"string\" string=\"%syslogseverity% %hostname% "
              "%app-name% %procid% %msgid% %structured-data% %msg%\\n\")\n"
              "if $app-name == \"probe\" then {\n action(type=\"omfile\" file=\""
            + m_dir
            + "/probe.log\")\n stop\n}\n"
              "if $app-name != \"rsyslogd\" then action(type=\"omfile\" file=\""
            + outPath()
            + "\" template=\"fields\")\n"
              // The messages as received, one a line (the central store's format).
              "if $app-name != \"rsyslogd\" then action(type=\"omfile\" file=\""
            + rawPath()
            + "\" template=\"RSYSLOG_SyslogProtocol23Format\")\n"
              // And one file per host (a host name is no path: secpath-replace).
              "template(name=\"perHost\" type=\"string\" string=\""
            + hostsDir()
            + "/%hostname:::secpath-replace%.log\")\n"
              "if $app-name != \"rsyslogd\" then action(type=\"omfile\" dynaFile=\"perHost\" "
              "template=\"RSYSLOG_SyslogProtocol23Format\")\n";
        VnTest::writeFile(
            QString::fromStdString(dir + "/rsyslog.conf"), QByteArray::fromStdString(conf));
    }
    ~Rsyslog() { stop(); }

    static std::string program() { return findProgram("rsyslogd"); }
    std::string socketPath() const { return m_dir + "/log.sock"; }
    std::string outPath() const { return m_dir + "/out.log"; }
    std::string rawPath() const { return m_dir + "/raw.log"; }
    // The messages of one host, as received (RSYSLOG_SyslogProtocol23Format).
    std::string hostsDir() const { return m_dir + "/hosts"; }
    std::string hostPath(const std::string& host) const { return hostsDir() + "/" + host + ".log"; }
    std::string raw() const
    {
        return VnTest::readFile(QString::fromStdString(rawPath())).toStdString();
    }
    int port() const { return m_port; }
    int relpPort() const { return m_relpPort; }
    std::string relpTarget(bool tls = false) const
    {
        return std::string(tls ? "relp+tls" : "relp")
            + "://127.0.0.1:" + std::to_string(m_relpPort);
    }
    static bool hasRelp() { return !rsyslogModule("imrelp").empty(); }
    // The imtcp input with TLS (only with the tls of the constructor).
    std::string tlsTarget() const { return "tls://127.0.0.1:" + std::to_string(m_tlsPort); }
    static bool hasTls() { return !rsyslogModule("lmnsd_gtls").empty(); }

    bool start()
    {
        m_child = VnTest::spawn(
            { program(), "-n", "-f", m_dir + "/rsyslog.conf", "-i", m_dir + "/rsyslogd.pid" });
        // Ready when TCP connects and a datagram sent to the UDP input arrives.
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const char kProbe[] = "<14>1 - - probe - - - ready";
        const bool ready = VnTest::waitFor(
            [&] {
                struct stat st { };
                ::sendto(udp, kProbe, sizeof kProbe - 1, 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
                return tcpListening(m_port) && (!hasRelp() || tcpListening(m_relpPort))
                    && (m_tlsPort == 0 || tcpListening(m_tlsPort))
                    && ::stat(socketPath().c_str(), &st) == 0
                    && !VnTest::readFile(QString::fromStdString(m_dir + "/probe.log")).isEmpty();
            },
            10000);
        ::close(udp);
        return ready;
    }
    void stop(int signal = SIGTERM)
    {
        if (m_child.pid <= 0)
            return;
        ::kill(m_child.pid, SIGCONT);
        ::kill(m_child.pid, signal);
        m_child.wait();
        m_child.pid = -1;
    }
    // SIGKILL to a collector stopped by pause(): it dies without reading anything more.
    void killPaused()
    {
        if (m_child.pid <= 0)
            return;
        ::kill(m_child.pid, SIGKILL);
        m_child.wait();
        m_child.pid = -1;
    }
    // SIGSTOP / SIGCONT: the collector keeps its connections but reads nothing.
    void pause() { ::kill(m_child.pid, SIGSTOP); }
    void resume() { ::kill(m_child.pid, SIGCONT); }
    std::string output() const
    {
        return VnTest::readFile(QString::fromStdString(outPath())).toStdString();
    }

private:
    std::string m_dir;
    int m_port;
    int m_relpPort;
    int m_tlsPort;
    VnTest::Child m_child;
};

// A CA, a receiver certificate for the given DNS name and a station certificate, made
// with the openssl tool in dir for this test run only.
struct TestCertificates {
    explicit TestCertificates(const std::string& dir, const std::string& name)
        : m_dir(dir)
    {
        QDir().mkpath(QString::fromStdString(dir));
        ca = dir + "/ca.pem";
        m_openssl = findProgram("openssl");
        ok = !m_openssl.empty()
            && VnTest::run({ m_openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   dir + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=VnTrc test CA" })
                == 0
            && issue("receiver", name, cert, key)
            && issue("station", "station.test", stationCert, stationKey);
    }
    // The sink's settings: this CA, the station's certificate, the expected peer name.
    void configure(const World& w, const std::string& peer) const
    {
        w.serverSetting("VN_TRC_SYSLOG_TLS_CA", QString::fromStdString(ca));
        w.serverSetting("VN_TRC_SYSLOG_TLS_CERT", QString::fromStdString(stationCert));
        w.serverSetting("VN_TRC_SYSLOG_TLS_KEY", QString::fromStdString(stationKey));
        w.serverSetting("VN_TRC_SYSLOG_TLS_PEER", QString::fromStdString(peer));
    }
    bool ok = false;
    std::string ca, cert, key, stationCert, stationKey;

private:
    bool issue(const std::string& who, const std::string& name, std::string& certPath,
        std::string& keyPath)
    {
        certPath = m_dir + "/" + who + ".pem";
        keyPath = m_dir + "/" + who + ".key";
        const std::string csr = m_dir + "/" + who + ".csr", ext = m_dir + "/" + who + ".cnf";
        VnTest::writeFile(QString::fromStdString(ext),
            QByteArray::fromStdString("subjectAltName=DNS:" + name + "\n"));
        return VnTest::run({ m_openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPath,
                   "-out", csr, "-subj", "/CN=" + name })
            == 0
            && VnTest::run(
                   { m_openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", m_dir + "/ca.key",
                       "-CAcreateserial", "-out", certPath, "-days", "2", "-extfile", ext })
            == 0;
    }
    std::string m_dir, m_openssl;
};

} // namespace VnCollector

#define SKIP_WITHOUT_RSYSLOG()                                                                     \
    if (Rsyslog::program().empty())                                                                \
    GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog; scripts/install-deps.sh)"

#define SKIP_WITHOUT_RELP()                                                                        \
    SKIP_WITHOUT_RSYSLOG();                                                                        \
    if (!Rsyslog::hasRelp())                                                                       \
    GTEST_SKIP() << "rsyslog's imrelp is not installed (Debian package rsyslog-relp)"

# Sourced by the scripts that take the pictures of the trace-view window.
#
#   on_virtual_display COMMAND [ARG...]
#
# Runs the command on a virtual X display of its own (Xvfb through xvfb-run, package
# xvfb), with the screen size that every picture in docs/ is taken at.
on_virtual_display() {
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing: install the package xvfb (scripts/install-deps.sh does)" >&2
    return 1
  fi
  xvfb-run -a -s "-screen 0 1400x860x24" "$@"
}

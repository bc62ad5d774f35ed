# Sourced by ./run-example and ./run-tests: require_packages NAME PACKAGE... makes sure the
# Debian packages are installed. As root it installs the missing ones with apt-get; otherwise it
# prints the exact command to run and returns 1.
require_packages() {
  local who=$1
  shift
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "$who: not a Debian system; make sure these are installed: $*" >&2
    return 0
  fi
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$who: missing Debian packages: ${missing[*]}" >&2
    echo "$who: install them as root, then run me again:" >&2
    echo "apt-get update && apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "$who: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null || {
    echo "$who: apt-get could not install: ${missing[*]}" >&2
    return 1
  }
}

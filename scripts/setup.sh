#!/usr/bin/env bash
# Installs what a command of the project needs, only what is missing.
#   bash scripts/setup.sh host   what building and running the native library
#                                and korvel1-host needs (scripts/run.sh)
#   bash scripts/setup.sh        that, and what the test command and the
#                                packages need: test libraries, mingw-w64,
#                                32-bit wine, static checkers, packaging tools,
#                                the Modbus clients, the MQTT broker and clients
#                                the tests talk to the host with;
#                                it also creates the project's wine prefix once
set -euo pipefail
scope=${1:-all}
case "$scope" in
  host | all) ;;
  *) echo "usage: setup.sh [host|all]" >&2; exit 2 ;;
esac

# ---- What building the native library and korvel1-host needs ----------------
host_packages=(
  cmake ninja-build g++
  libpython3-dev
  libmodbus-dev
  libedit-dev
  libcpp-httplib-dev nlohmann-json3-dev pkgconf
  libmosquitto-dev libprotobuf-dev protobuf-compiler
  nodejs
)
# npm comes with some builds of nodejs (NodeSource's); Debian's is apart.
command -v npm >/dev/null || host_packages+=(npm)

# ---- What the tests, the cross build and the packages need beyond that -------
test_packages=(
  googletest libgtest-dev libbenchmark-dev zlib1g-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck
  dpkg-dev help2man man-db bash-completion pkgconf unzip autoconf automake libtool systemd
  mbpoll python3-pymodbus python3-serial-asyncio socat tmux iproute2 wrk time
  chromium chromium-driver python3-selenium curl python3-junitparser
  mosquitto mosquitto-clients python3-paho-mqtt python3-protobuf openssl
  wine wine32:i386
)

packages=("${host_packages[@]}")
[[ "$scope" == all ]] && packages+=("${test_packages[@]}")

need=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    need+=("$package")
done

if ((${#need[@]})); then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${need[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update
  apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends "${need[@]}"
fi

# The OPC UA gateway's node-opcua, exactly as its package-lock.json pins
# it, again whenever the lock file is newer than what is installed.
gateway=$(cd "$(dirname "$0")/.." && pwd)/host/opcua/gateway
if [[ ! -f "$gateway/node_modules/.package-lock.json" ||
  "$gateway/package-lock.json" -nt "$gateway/node_modules/.package-lock.json" ]]; then
  echo "setup: installing the OPC UA gateway's packages (npm ci)"
  (cd "$gateway" && npm ci --no-audit --no-fund --loglevel=error)
fi

[[ "$scope" == all ]] || exit 0

# Unpacks the Debian source package NAME=VERSION (Debian's patches applied)
# into the directory $2, through apt with lists of its own (the system's
# sources and lists stay as they are).
unpack_debian_source() {
  local package=$1 into=$2 work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
  cat >"$work/own.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $(. /etc/os-release && echo "$VERSION_CODENAME $VERSION_CODENAME-updates")
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $(. /etc/os-release && echo "$VERSION_CODENAME-security")
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt_own=(-o APT::Sandbox::User=root -o Dir::State::Lists="$work/lists"
    -o Dir::Etc::SourceList="$work/own.sources" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::Cache="$work/cache")
  apt-get "${apt_own[@]}" update >/dev/null
  (cd "$work/get" && apt-get "${apt_own[@]}" source --download-only "$package" >/dev/null 2>&1)
  dpkg-source -x --no-check "$work"/get/*.dsc "$into" >/dev/null
  rm -rf "$work"
}

# The Windows build of the web monitor needs cpp-httplib as one header.
# Debian's libcpp-httplib-dev splits it into a header and a Linux shared
# library, so take httplib.h from the Debian source package of the same
# version.
httplib_version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)
httplib_dir=/usr/local/share/korvel1-deps/cpp-httplib
if [[ "$(cat "$httplib_dir/VERSION" 2>/dev/null)" != "$httplib_version" ]]; then
  echo "setup: unpacking httplib.h $httplib_version for the Windows build"
  source_dir=$(mktemp -d)
  unpack_debian_source "cpp-httplib=$httplib_version" "$source_dir/src"
  mkdir -p "$httplib_dir"
  cp "$source_dir/src/httplib.h" "$source_dir/src/LICENSE" "$httplib_dir/"
  echo "$httplib_version" >"$httplib_dir/VERSION"
  rm -rf "$source_dir"
fi

# The Windows build's Modbus server needs libmodbus for mingw-w64, which
# Debian does not package: build it, static, from Debian's own source
# package of the version pinned here (the one libmodbus-dev has on
# bookworm), with its patches, for i686-w64-mingw32.
libmodbus_version=3.1.6-2.1+deb12u1
libmodbus_dir=/usr/local/share/korvel1-deps/libmodbus-i686
if [[ "$(cat "$libmodbus_dir/VERSION" 2>/dev/null)" != "$libmodbus_version" ]]; then
  echo "setup: building libmodbus $libmodbus_version for the Windows build"
  source_dir=$(mktemp -d)
  unpack_debian_source "libmodbus=$libmodbus_version" "$source_dir/src"
  (
    cd "$source_dir/src"
    ./autogen.sh >/dev/null 2>&1
    ./configure --host=i686-w64-mingw32 --prefix="$libmodbus_dir" --enable-static \
      --disable-shared --disable-tests --without-documentation >/dev/null
    make -C src -j "$(nproc)" >/dev/null
    rm -rf "$libmodbus_dir"
    make -C src install >/dev/null
    cp COPYING.LESSER "$libmodbus_dir/"
  )
  echo "$libmodbus_version" >"$libmodbus_dir/VERSION"
  rm -rf "$source_dir"
fi

# One wine prefix for the project, initialised before any test runs so that
# no test pays for (or times out on) its creation.
export WINEDEBUG=-all
export WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "setup: creating the wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: the
# package manager is called only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost-dev libboost-system-dev
  libssl-dev libprotobuf-dev protobuf-compiler libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  nodejs npm
  ca-certificates openssl
  # tests/packaging: systemd-analyze, man and groff, python3
  systemd man-db groff-base python3
  # the network lab: namespaces, veth, bridges, address translation and loss
  iproute2 nftables
  # tests only: a real Prometheus scrapes the nodes (tests/metrics); promtool
  # checks /metrics and the packaged alert rules (tests/packaging)
  prometheus
  # make package-check: a Debian root to boot systemd in, and lintian
  debootstrap lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from outside Debian's archive; a working binary is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

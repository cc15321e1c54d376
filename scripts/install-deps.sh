#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need:
#   install-deps.sh          everything the tests need (WITH_BENCH=1: and the benchmarks)
#   install-deps.sh server   only what building and running the server needs (make run)
# Idempotent and quick when everything is present: apt is only called for what is missing.
set -euo pipefail
# zlib1g-dev: libxlsxwriter's pkg-config file links -lz, and its -dev package does not
# bring zlib's.
pkgs=(build-essential cmake ninja-build g++ pkg-config
      libboost-dev libsimdjson-dev libyaml-cpp-dev libssl-dev libdeflate-dev
      libxlsxwriter-dev zlib1g-dev libarchive-dev libpq-dev libsodium-dev libldap-dev)
# The tests: GoogleTest, libzip to read archives back, the PostgreSQL and OpenLDAP servers
# they start, and clang 19 for the fuzz targets (older clangs find libstdc++ 12's
# <expected> empty).
if [ "${1:-all}" != server ]; then
  pkgs+=(libgtest-dev libzip-dev postgresql slapd clang-19 libclang-rt-19-dev curl)
fi
[ "${WITH_BENCH:-0}" = 1 ] && pkgs+=(wrk nginx-light hyperfine)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

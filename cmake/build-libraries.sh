#!/usr/bin/env bash
# Cross-builds OpenSSL's libcrypto and Mbed TLS into the folder $1. Debian has no MinGW build of either, so they come
# from its source packages, which apt checks against the signed index.
set -euo pipefail

prefix=$1
host=x86_64-w64-mingw32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's own package sources, as deb-src entries in a private folder: the system's lists stay untouched.
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache"
shopt -s nullglob
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ ! -f "$file" ] || sed -n 's/^deb[[:space:]]/deb-src /p' "$file" >>"$work/sources/all.list"
done
for file in /etc/apt/sources.list.d/*.sources; do
    sed 's/^Types:.*/Types: deb-src/' "$file" >"$work/sources/${file##*/}"
done
apt_options=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$work/sources"
    -o Dir::State::lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
# A third-party source may offer no source index. What matters is whether the two packages can be had.
apt-get "${apt_options[@]}" update || true

# fetch PACKAGE SERIES: unpacks the newest version of the series that the mirror really has into $work/PACKAGE.
fetch() {
    local version
    for version in $(apt-cache "${apt_options[@]}" showsrc "$1" | sed -n "s/^Version: \($2\..*\)/\1/p" | sort -urV); do
        rm -rf "$work/download" && mkdir "$work/download"
        if (cd "$work/download" && apt-get "${apt_options[@]}" source --download-only "$1=$version"); then
            dpkg-source --no-check -x "$work"/download/*.dsc "$work/$1"
            return
        fi
    done
    echo "No source package of $1 $2 could be downloaded." >&2
    return 1
}

fetch openssl 3
fetch mbedtls 2.28
mkdir -p "$work/out/include/openssl" "$work/out/lib"

cd "$work/openssl"
./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix \
    no-shared no-tests no-module no-engine no-dso no-autoload-config no-sock no-pinshared
make build_generated
make -j"$(nproc)" libcrypto.a
cp include/openssl/*.h "$work/out/include/openssl"
cp libcrypto.a "$work/out/lib"

cd "$work/mbedtls"
sed -i 's|^//#define MBEDTLS_MD2_C|#define MBEDTLS_MD2_C|' include/mbedtls/config.h
make -j"$(nproc)" -C library CC=$host-gcc-posix AR=$host-ar WINDOWS_BUILD=1 CFLAGS=-O2 libmbedcrypto.a libmbedx509.a
cp -r include/mbedtls "$work/out/include"
cp library/libmbedcrypto.a library/libmbedx509.a "$work/out/lib"

# The folder appears whole or not at all.
rm -rf "$prefix.new"
mv "$work/out" "$prefix.new"
mv "$prefix.new" "$prefix"

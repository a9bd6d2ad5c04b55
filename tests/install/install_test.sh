#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE
# Installs the build into a temporary prefix and builds host.c against it, through
# pkg-config and through CMake's find_package; then moves the whole prefix and
# does it again, so nothing in the package may name the prefix it was built for.
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/first" >/dev/null

check_prefix() {
  local prefix=$1 pcdir
  pcdir=$(dirname "$(find "$prefix" -name corvanessl.pc -print -quit)")
  [[ -n "$pcdir" && "$pcdir" != . ]] || { echo "no corvanessl.pc under $prefix" >&2; return 1; }

  local cflags libs
  cflags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags corvanessl)
  libs=$(PKG_CONFIG_PATH="$pcdir" pkg-config --libs corvanessl)
  case "$cflags $libs" in
    *"$prefix"/*) ;;
    *) echo "pkg-config points outside $prefix: $cflags $libs" >&2; return 1 ;;
  esac
  # shellcheck disable=SC2086
  "$cc" -o "$work/host_pc" "$src/host.c" $cflags $libs
  local libdir
  libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir corvanessl)
  LD_LIBRARY_PATH="$libdir" "$work/host_pc" >/dev/null

  rm -rf "$work/consumer" "$work/consumer-build"
  mkdir -p "$work/consumer"
  cp "$src/consumer.cmake.txt" "$work/consumer/CMakeLists.txt"
  cp "$src/host.c" "$work/consumer/"
  "$cmake" -S "$work/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
  "$cmake" --build "$work/consumer-build" >/dev/null
  LD_LIBRARY_PATH="$libdir" "$work/consumer-build/host" >/dev/null
}

check_prefix "$work/first"
mv "$work/first" "$work/moved"
check_prefix "$work/moved"
echo "install_package: pkg-config and find_package work from the install prefix and after moving it"

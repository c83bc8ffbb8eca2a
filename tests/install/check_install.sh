#!/usr/bin/env bash
# Installs the build into a fresh prefix, then, with no LD_LIBRARY_PATH anywhere:
#  - runs the installed klex (its RUNPATH finds libklex and libquor), also after the whole
#    tree has been moved elsewhere, and by its other names, klexcat and unklex;
#  - finds the documents under share/doc/klex, and the header's pointer to them;
#  - builds and runs C programs against the installed tree with pkg-config (klex alone for a
#    zlib program; klex and quor for one that calls libquor too) and with the CMake package
#    (klex::klex, found through CMAKE_PREFIX_PATH and through klex_DIR alone).
# The programs built here carry an rpath to the installed lib directory, as any program built
# against a library outside the linker's search path does; libklex finds libquor from there
# by its own RUNPATH.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
sources=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH LD_PRELOAD
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libklex.so.1 | head -n 1)")

step() { echo "-- $*"; }

step "installed klex runs and round-trips a file"
"$prefix/bin/klex" -V
printf 'installed tree round trip\n%.0s' $(seq 200) > "$work/sample"
cp "$work/sample" "$work/original"
"$prefix/bin/klex" "$work/sample"
"$prefix/bin/klex" -d "$work/sample.quor"
cmp "$work/sample" "$work/original"

step "klexcat and unklex: links to klex that select -dc and -d, with manual pages"
for name in klexcat unklex; do
  [ "$(readlink "$prefix/bin/$name")" = klex ] || { echo "bin/$name is not a link to klex"; exit 1; }
  [ "$(readlink "$prefix/share/man/man1/$name.1")" = klex.1 ] || { echo "no manual page for $name"; exit 1; }
done
"$prefix/bin/klex" -k "$work/sample"
"$prefix/bin/klexcat" "$work/sample.quor" | cmp - "$work/original"
rm "$work/sample"
"$prefix/bin/unklex" "$work/sample.quor"
cmp "$work/sample" "$work/original"
[ ! -e "$work/sample.quor" ] || { echo "unklex kept its input"; exit 1; }

step "the documents: differences from zlib, the frame format, the architecture"
for doc in differences.md frame-format.md architecture.md; do
  [ -s "$prefix/share/doc/klex/$doc" ] || { echo "share/doc/klex/$doc is missing"; exit 1; }
done
grep -q "deflateParams" "$prefix/share/doc/klex/differences.md"
grep -q "docs/differences.md" "$prefix/include/klex.h"

step "the tree still runs after it has been moved"
mv "$prefix" "$work/moved"
"$work/moved/bin/klex" -V >/dev/null
mv "$work/moved" "$prefix"

step "pkg-config: klex requires zlib, and quor privately"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --print-requires klex | grep -qx zlib
pkg-config --print-requires-private klex | grep -qx quor
rpath="-Wl,-rpath,$libdir"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$sources/zlib_consumer.c" $(pkg-config --cflags --libs klex) "$rpath" -o "$work/zlib-by-pkg-config"
"$work/zlib-by-pkg-config"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$sources/consumer.c" $(pkg-config --cflags --libs klex quor) "$rpath" -o "$work/by-pkg-config"
"$work/by-pkg-config"

step "CMake package: klex::klex"
mkdir -p "$work/consumer"
cp "$sources/consumer.c" "$work/consumer/consumer.c"
cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(klex CONFIG REQUIRED)
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE klex::klex)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/by-prefix" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/by-prefix" >/dev/null
"$work/consumer/by-prefix/consumer"
# klex_DIR alone: the package finds libquor's beside itself.
cmake -S "$work/consumer" -B "$work/consumer/by-dir" -Dklex_DIR="$libdir/cmake/klex" >/dev/null
cmake --build "$work/consumer/by-dir" >/dev/null
"$work/consumer/by-dir/consumer"
echo "installed tool, headers, pkg-config files and CMake package work"

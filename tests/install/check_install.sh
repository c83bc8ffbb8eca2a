#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a plain C program against it twice: with
# pkg-config (klex, quor) and with the CMake package (klex::klex). Both must compile with
# -Werror, link and run.
#   check_install.sh BUILD_DIR SOURCE_FILE
set -euo pipefail
build=$1
source_file=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$source_file" $(pkg-config --cflags --libs klex quor) -o "$work/by-pkg-config"
LD_LIBRARY_PATH="$prefix/lib" "$work/by-pkg-config"

mkdir -p "$work/consumer"
cp "$source_file" "$work/consumer/consumer.c"
cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(klex CONFIG REQUIRED)
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE klex::klex)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/consumer"
echo "installed headers, pkg-config files and CMake package work"

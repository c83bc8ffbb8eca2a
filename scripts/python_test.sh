#!/usr/bin/env bash
# The Python package's stage: builds python/ (the klex package) against the libraries of a
# build tree, for the python3 on PATH and for Debian's /usr/bin/python3, each into a fresh
# virtual environment that sees its interpreter's own packages, then runs CPython's test_zlib
# and test_gzip against klex.zlib and klex.gzip, and the package's pytest tests.
#   scripts/python_test.sh build/release
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Debian's pytest and what it needs, for an interpreter that has none of its own: pure Python,
# built for the same Python version.
debian_pytest=/usr/lib/python3/dist-packages
pytest_path() {
  local py=$1 dir=$2 mod
  "$py" -c 'import pytest' 2>/dev/null && return 0
  mkdir -p "$dir"
  for mod in pytest _pytest py pluggy iniconfig packaging attr exceptiongroup tomli; do
    "$py" -c "import $mod" 2>/dev/null && continue
    for entry in "$debian_pytest/$mod" "$debian_pytest/$mod.py"; do
      [[ -e $entry ]] && ln -s "$entry" "$dir/"
    done
  done
  echo "$dir"
}

seen=()
n=0
for candidate in python3 /usr/bin/python3; do
  py=$(command -v "$candidate") || continue
  real=$("$py" -c 'import os, sys; print(os.path.realpath(sys.executable))')
  [[ " ${seen[*]-} " == *" $real "* ]] && continue
  seen+=("$real")
  n=$((n + 1))
  venv=$tmp/venv$n
  echo "-- $real ($("$py" -V 2>&1))"
  "$py" -m venv --system-site-packages "$venv"
  KLEX_BUILD_DIR=$build "$venv/bin/python" -m pip install -q --no-build-isolation --no-index \
    --disable-pip-version-check "$root/python"
  # From outside the checkout, so that what is tested is the installed package.
  (cd "$tmp" && "$venv/bin/python" "$root/python/tests/run_cpython_tests.py" &&
    "$venv/bin/python" "$root/python/tests/run_cpython_tests.py" --format zlib)
  extra=$(pytest_path "$venv/bin/python" "$tmp/pytest$n")
  (cd "$tmp" && KLEX_BUILD_DIR=$build PYTHONPATH=$extra \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
done
((n > 0)) || { echo "no python3 found" >&2; exit 1; }

# From an installed prefix through pkg-config: the module finds its libraries by its run path.
echo "-- from an installed prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
"$py" -m venv --system-site-packages "$tmp/venv-prefix"
PKG_CONFIG_PATH=$tmp/prefix/lib/pkgconfig "$tmp/venv-prefix/bin/python" -m pip install -q \
  --no-build-isolation --no-index --disable-pip-version-check "$root/python"
(cd "$tmp" && env -u LD_LIBRARY_PATH "$tmp/venv-prefix/bin/python" -c '
import klex._klex, klex.zlib, subprocess
assert klex.zlib.decompress(klex.zlib.compress(b"x" * 1000)) == b"x" * 1000
libs = subprocess.run(["ldd", klex._klex.__file__], capture_output=True, text=True).stdout
assert "'"$tmp"'/prefix/lib/libklex.so.1" in libs, libs
print("installed prefix: ok")')

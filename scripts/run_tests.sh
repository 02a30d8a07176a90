#!/usr/bin/env bash
# Installs what the tests need, then runs every test: the C++ core suite
# (GoogleTest through CTest) and the Python module suite (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi

python3 -m pip install --quiet ".[test,zarr,dask]"

build_dir=${ORVANE_TEST_BUILD_DIR:-build/tests}
cmake -S . -B "$build_dir" -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j2
ctest --test-dir "$build_dir" --output-on-failure

python3 -m pytest -q tests/python

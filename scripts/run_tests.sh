#!/usr/bin/env bash
# The test command. It
#   1. apt-installs the C++ test tools when missing: libgtest-dev, cmake, g++;
#   2. builds the project once (CMake through scikit-build-core, in build/wheel-tests):
#      the extension, packed as a wheel in dist/, and the GoogleTest suite beside it;
#   3. runs the C++ suite (CTest, one test per GoogleTest case, two at a time) in that build;
#   4. pip-installs the wheel with its test, zarr and dask extras into the active
#      Python (use a virtual environment: python3 -m venv .venv && . .venv/bin/activate);
#   5. runs the Python suite (pytest) against the installed wheel, not the source tree.
# ORVANE_REPAIR_WHEEL=1 repairs the wheel with auditwheel before installing it (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n==> %s\n' "$*"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

python=${PYTHON:-python3}
build_dir=${ORVANE_TEST_BUILD_DIR:-build/wheel-tests}
wheel_dir=dist
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

if ! dpkg -s libgtest-dev cmake g++ >/dev/null 2>&1; then
  step "apt-get install libgtest-dev cmake g++ (the C++ test tools)"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi

step "build once in $build_dir: the extension as a wheel in $wheel_dir/, and the C++ tests"
rm -f "$wheel_dir"/orvane-*.whl
"$python" -m pip wheel --quiet --no-deps --wheel-dir "$wheel_dir" \
  -C build-dir="$build_dir" -C cmake.define.ORVANE_BUILD_TESTS=ON .
wheel=$(ls "$wheel_dir"/orvane-*.whl)

step "C++ suite (CTest)"
ctest --test-dir "$build_dir" --output-on-failure --parallel 2

if [ "${ORVANE_REPAIR_WHEEL:-0}" = 1 ]; then
  step "auditwheel repair $wheel"
  rm -rf "$wheel_dir/repaired"
  "$python" -m auditwheel repair --wheel-dir "$wheel_dir/repaired" "$wheel"
  wheel=$(ls "$wheel_dir"/repaired/orvane-*.whl)
fi

step "pip install $wheel[test,zarr,dask] into $("$python" -c 'import sys; print(sys.prefix)')"
"$python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
"$python" -m pip install --quiet "$wheel[test,zarr,dask]"

# From tests/python, `import orvane` can only find the installed package.
step "Python suite (pytest) against the installed wheel"
cd tests/python
"$python" -c 'import orvane; print("orvane", orvane.__version__, "from", orvane.__file__)'
"$python" -m pytest -q -p no:cacheprovider .

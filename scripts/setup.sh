#!/usr/bin/env bash
# Installs what tavrix needs and builds its extension modules in place,
# against the torch that is installed (no build isolation).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
PIP=("$PYTHON" -m pip install --quiet --disable-pip-version-check)

# torch is pinned: this exact version comes as a CPU wheel; a looser
# requirement would pull a multi-gigabyte CUDA build.
"${PIP[@]}" "torch==2.13.0" numpy safetensors pandas matplotlib pytest ninja "setuptools>=64" wheel
"${PIP[@]}" --no-build-isolation --no-deps -e .

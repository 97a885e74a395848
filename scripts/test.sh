#!/usr/bin/env bash
# Sets everything up, then runs the test suite. Halts for interactive
# inspection are turned off: the suite must never wait on a debugger.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONBREAKPOINT=0 "${PYTHON:-python3}" -m pytest -q "$@"

#!/usr/bin/env bash
# Sets everything up, then runs the test suite. Halts for interactive
# inspection are turned off: the suite must never wait on a debugger.
set -euo pipefail
source "$(dirname "$0")/interpreter.sh"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONBREAKPOINT=0 "$PYTHON" -m pytest -q "$@"

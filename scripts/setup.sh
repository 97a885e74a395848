#!/usr/bin/env bash
# Installs what tavrix needs, builds its extension modules in place against the
# installed torch (no build isolation) and makes the checkout importable from
# any folder. Run again, it only rebuilds what ninja finds out of date.
set -euo pipefail
source "$(dirname "$0")/interpreter.sh"
cd "$(dirname "$0")/.."
PIP=("$PYTHON" -m pip install --quiet --disable-pip-version-check)

# torch is pinned: this exact version comes as a CPU wheel; a looser
# requirement would pull a multi-gigabyte CUDA build.
REQUIREMENTS=("torch==2.13.0" numpy safetensors pandas matplotlib pytest ninja "setuptools>=69" wheel)

# Set-ups started at once in this checkout take turns, from the check of the
# requirements to the editable install: two pips in one venv, or two builds in
# one build folder, break each other. The lock is held on a descriptor this
# shell keeps open until it ends; setup.py, given its number in
# TAVRIX_SETUP_LOCK, locks that same open file again rather than wait on it.
mkdir -p build
exec {lock}>>build/setup.lock
"$PYTHON" - "$lock" <<'EOF'
import fcntl
import signal
import sys

# Ctrl-C while waiting ends set-up without a traceback.
signal.signal(signal.SIGINT, signal.SIG_DFL)
lock = int(sys.argv[1])
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    print("tavrix: waiting for another set-up in this checkout to finish", flush=True)
    fcntl.flock(lock, fcntl.LOCK_EX)
EOF

# pip is run only when a requirement is missing or of another version: with
# everything in place, its own check would take most of a run that has
# nothing to rebuild.
if ! "$PYTHON" - "${REQUIREMENTS[@]}" 2>/dev/null <<'EOF'
import sys
from importlib.metadata import version
from packaging.requirements import Requirement

for text in sys.argv[1:]:
    requirement = Requirement(text)
    if not requirement.specifier.contains(version(requirement.name), prereleases=True):
        sys.exit(1)
EOF
then
  "${PIP[@]}" "${REQUIREMENTS[@]}"
fi

# The modules build side by side, MAX_JOBS at a time (by default one per core),
# each in a folder of this interpreter and torch, where ninja recompiles what
# changed (a header, the compile command). Only this run is told which
# descriptor holds the lock, not everything this script runs.
TAVRIX_SETUP_LOCK=$lock "$PYTHON" setup.py -q build_ext --inplace

# An editable install points Python at this checkout; it is made once (the
# test, under -E -P, sees neither this folder nor PYTHONPATH, only what is
# installed) and builds nothing, since the modules were just built in place.
# The host stand-in in host/ is never installed: it must not shadow a real host.
checkout=$(pwd -P)/tavrix
installed=$("$PYTHON" -E -P -c '
import importlib.util, os
spec = importlib.util.find_spec("tavrix")
print(os.path.realpath(spec.submodule_search_locations[0]) if spec and spec.submodule_search_locations else "")
' 2>/dev/null || true)
if [ "$installed" != "$checkout" ]; then
  TAVRIX_PREBUILT=1 "${PIP[@]}" --no-build-isolation --no-deps -e .
fi

# Sourced by the scripts before they change folder: PYTHON, the interpreter to
# set up and use (python3 unless set). A path to it is taken from the caller's
# folder; links are kept, since a venv's interpreter is one.
PYTHON=${PYTHON:-python3}
case $PYTHON in
  */*) PYTHON="$(cd "$(dirname "$PYTHON")" && pwd)/$(basename "$PYTHON")" ;;
esac
export PYTHON

"""Set-up's rebuild decisions, on a copy of setup.py whose modules are a few lines of C++ each."""

import ast
import contextlib
import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = [sys.executable, "setup.py", "-q", "build_ext", "--inplace"]


def deliverables():
    with open(os.path.join(ROOT, "setup.py"), encoding="utf-8") as script:
        for node in ast.parse(script.read()).body:
            if isinstance(node, ast.Assign) and ast.unparse(node.targets[0]) == "DELIVERABLES":
                return ast.literal_eval(node.value)


MODULES = deliverables()

# Each module reports PROBE, which its own header defaults and compiler flags may set.
UNIT = """#include <Python.h>
#include "{name}.h"

static PyModuleDef definition = {{PyModuleDef_HEAD_INIT, "{name}", nullptr, -1, nullptr}};

PyMODINIT_FUNC PyInit_{name}() {{
    PyObject* module = PyModule_Create(&definition);
    if (module && PyModule_AddIntConstant(module, "probe", PROBE) < 0) {{
        Py_DECREF(module);
        return nullptr;
    }}
    return module;
}}
"""
HEADER = "#ifndef PROBE\n#define PROBE {value}\n#endif\n"

# Imports every module of the checkout in the current folder and prints its PROBE.
PROBES = f"""
import importlib, os
for name in {MODULES!r}:
    module = importlib.import_module("tavrix." + name)
    assert module.__file__.startswith(os.getcwd())
    print(name, module.probe)
"""

# c++, slower by COMPILING seconds over each compile (not over a link); each
# compile, as it starts, adds a line to slow-c++.compiling.
SLOW_COMPILER = """#!/bin/sh
for arg; do
  if [ "$arg" = -c ]; then echo >> "$0.compiling"; sleep "$COMPILING"; break; fi
done
exec c++ "$@"
"""

# The interpreter given to set-up as PYTHON: it notes each run in python.runs,
# after the TAVRIX_SETUP_LOCK it was given if any, and runs no pip, so that
# set-up never installs the test's checkout.
INTERPRETER = f"""#!/bin/sh
echo "${{TAVRIX_SETUP_LOCK+TAVRIX_SETUP_LOCK=$TAVRIX_SETUP_LOCK }}$*" >> "$0.runs"
[ "$1 $2" = "-m pip" ] && exit 0
exec {shlex.quote(sys.executable)} "$@"
"""

PROGRESS = re.compile(r"tavrix: (?:building (?P<building>\w+)|built (?P<built>\w+) in \d+ s|(?P<kept>\w+) is up to date)")
TOOK = re.compile(r"tavrix: built (\w+) in (\d+) s")
BUILT = ["building", "built"]
KEPT = ["kept"]
WAITING = "tavrix: waiting for another set-up in this checkout to finish\n"
SETUP_PY = ["./python", *BUILD[1:]]
SETUP_SH = ["bash", "scripts/setup.sh"]


def environment(**env):
    dropped = ("CFLAGS", "LDFLAGS", "TAVRIX_PREBUILT", "TAVRIX_SETUP_LOCK")
    inherited = {key: value for key, value in os.environ.items() if key not in dropped}
    return {**inherited, **env}


def run(checkout, *args, **env):
    return subprocess.run(args, cwd=checkout, env=environment(**env), capture_output=True, text=True, timeout=600)


def set_up(checkout, *prelude, **env):
    """Runs setup.py in the checkout, after the given statements when there are some."""
    if prelude:
        script = "; ".join(["import runpy, sys", *prelude, "runpy.run_path('setup.py', run_name='__main__')"])
        done = run(checkout, sys.executable, "-c", script, *BUILD[2:], **env)
    else:
        done = run(checkout, *BUILD, **env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def progress(output):
    """module -> what set-up said of it, in order."""
    said = {}
    for line in output.splitlines():
        match = PROGRESS.fullmatch(line)
        if match:
            ((state, name),) = ((state, name) for state, name in match.groupdict().items() if name)
            said.setdefault(name, []).append(state)
    return said


def took(output):
    """module -> the seconds its progress line says its build took."""
    return {name: int(seconds) for name, seconds in TOOK.findall(output)}


def probes(checkout):
    """module -> PROBE, each module imported by a new interpreter (a damaged module ends it)."""
    done = run(checkout, sys.executable, "-c", PROBES)
    assert done.returncode == 0, done.stderr
    return {name: int(value) for name, value in (line.split() for line in done.stdout.splitlines())}


def in_place(checkout, name):
    (found,) = (checkout / "tavrix").glob(f"{name}.*.so")
    return found


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(checkout, its copy) once the checkout's modules are built."""
    base = tmp_path_factory.mktemp("setup")
    checkout = base / "checkout"
    (checkout / "tavrix" / "csrc").mkdir(parents=True)
    (checkout / "scripts").mkdir()
    for name in ["setup.py", "pyproject.toml", "scripts/setup.sh", "scripts/interpreter.sh"]:
        shutil.copy(os.path.join(ROOT, name), checkout / name)
    for name, script in [("slow-c++", SLOW_COMPILER), ("python", INTERPRETER)]:
        (checkout / name).write_text(script)
        (checkout / name).chmod(0o755)
    (checkout / "tavrix" / "__init__.py").write_text("")
    for name in MODULES:
        (checkout / "tavrix" / f"{name}.cpp").write_text(UNIT.format(name=name))
        (checkout / "tavrix" / "csrc" / f"{name}.h").write_text(HEADER.format(value=0))
    set_up(checkout)
    shutil.copytree(checkout, base / "copy", symlinks=True)
    return checkout, base / "copy"


@pytest.fixture
def checkout(built):
    """The built checkout, as it was after its build; ninja keeps its paths, so it stays where it is."""
    checkout, copy = built
    shutil.rmtree(checkout)
    shutil.copytree(copy, checkout, symlinks=True)
    return checkout


@pytest.mark.parametrize(
    "env, header, rebuilt, probe",
    [
        ({}, None, [], {}),
        ({"CFLAGS": "-DPROBE=7"}, None, MODULES, dict.fromkeys(MODULES, 7)),
        ({}, (MODULES[0], 5), MODULES[:1], {MODULES[0]: 5}),
        ({"LDFLAGS": "-Wl,-O1"}, None, MODULES, {}),
        ({"CXX": "{checkout}/slow-c++", "COMPILING": "2"}, None, MODULES, {}),
    ],
    ids=["nothing changed", "compiler flags", "one module's header", "link flags", "slow compiler"],
)
def test_a_module_rebuilds_when_its_compile_would_differ(checkout, env, header, rebuilt, probe):
    env = {key: value.format(checkout=checkout) for key, value in env.items()}
    if header:
        name, value = header
        (checkout / "tavrix" / "csrc" / f"{name}.h").write_text(HEADER.format(value=value))
    before = {name: in_place(checkout, name).stat() for name in MODULES}
    loaded = {name: in_place(checkout, name).read_bytes() for name in MODULES}
    with contextlib.ExitStack() as stack:
        # Held open, as by a process that imported them.
        held = {name: stack.enter_context(open(in_place(checkout, name), "rb")) for name in MODULES}
        output = set_up(checkout, **env)
        # A process holding a module set-up replaced keeps the old one, byte for byte.
        assert {name: module.read() for name, module in held.items()} == loaded
    assert progress(output) == {name: BUILT if name in rebuilt else KEPT for name in MODULES}
    assert probes(checkout) == {name: probe.get(name, 0) for name in MODULES}
    # A progress line covers the module's compile.
    compiling = int(env.get("COMPILING", 0))
    assert {name: seconds for name, seconds in took(output).items() if seconds < compiling} == {}
    # A module set-up keeps is left as it was: the same file, not a copy of it.
    for name in set(MODULES) - set(rebuilt):
        after = in_place(checkout, name).stat()
        assert (after.st_ino, after.st_mtime_ns) == (before[name].st_ino, before[name].st_mtime_ns)


@pytest.mark.parametrize(
    "prelude",
    [
        ["import torch", "torch.__version__ = '2.99.0'"],
        ["sys.executable = '/elsewhere/bin/python3'"],
    ],
    ids=["another torch", "another interpreter"],
)
def test_another_build_identity_keeps_its_own_objects(checkout, prelude):
    # The other build differs in its flags too, so the modules tell which build is in the package.
    assert progress(set_up(checkout, *prelude, CFLAGS="-DPROBE=9")) == dict.fromkeys(MODULES, BUILT)
    assert probes(checkout) == dict.fromkeys(MODULES, 9)
    assert progress(set_up(checkout)) == dict.fromkeys(MODULES, KEPT)
    assert probes(checkout) == dict.fromkeys(MODULES, 0)


def test_a_build_for_an_install_leaves_the_modules_in_place_linked(checkout):
    # As `pip install --no-build-isolation .` builds: the same objects, linked into build/lib.*.
    def install():
        done = run(checkout, sys.executable, "setup.py", "-q", "build_ext")
        assert done.returncode == 0, done.stdout + done.stderr
        return progress(done.stdout)

    assert install() == dict.fromkeys(MODULES, BUILT)
    assert progress(set_up(checkout)) == dict.fromkeys(MODULES, KEPT)
    assert install() == dict.fromkeys(MODULES, KEPT)


def cut_short(path):
    os.truncate(path, path.stat().st_size // 2)


def overwrite_middle(path):
    with open(path, "r+b") as module:
        module.seek(path.stat().st_size // 2)
        module.write(bytes(4096))


@pytest.mark.parametrize(
    "damage", [cut_short, overwrite_middle, os.unlink], ids=["cut short", "overwritten", "missing"]
)
def test_a_damaged_module_in_place_is_replaced_by_the_built_one(checkout, built, damage):
    _, copy = built
    linked = in_place(copy, MODULES[-1]).read_bytes()
    damage(in_place(checkout, MODULES[-1]))
    assert progress(set_up(checkout)) == dict.fromkeys(MODULES, KEPT)
    assert in_place(checkout, MODULES[-1]).read_bytes() == linked
    assert probes(checkout) == dict.fromkeys(MODULES, 0)


def test_a_module_whose_link_was_cut_short_is_linked_again(checkout):
    # As a link stopped midway leaves it: shorter, and newer than its object.
    (linked,) = (checkout / "build").rglob(f"lib/tavrix/{MODULES[-1]}.*.so")
    cut_short(linked)
    assert progress(set_up(checkout)) == {name: BUILT if name == MODULES[-1] else KEPT for name in MODULES}
    assert probes(checkout) == dict.fromkeys(MODULES, 0)


@contextlib.contextmanager
def background(command, checkout, folder, **options):
    """`command` running in the checkout, in a process group of its own, its stdout and stderr in files in `folder`.

    Still running at the end, it is ended with all it started: ninja, told so,
    ends its compiles too, which run in process groups of their own.
    """
    with open(folder / "stdout", "w") as output, open(folder / "stderr", "w") as errors:
        process = subprocess.Popen(command, cwd=checkout, stdout=output, stderr=errors, process_group=0, **options)
    try:
        yield process
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait()


def until(process, ready, seconds, message):
    """Waits for `ready()` or the end of the process, and fails with `message` past `seconds`."""
    deadline = time.monotonic() + seconds
    while not ready() and process.poll() is None:
        assert time.monotonic() < deadline, message
        time.sleep(0.1)


@pytest.mark.parametrize(
    "command, handed",
    [
        (SETUP_PY, None),
        (SETUP_PY, "abc"),
        (SETUP_PY, "\N{SUPERSCRIPT TWO}"),
        (SETUP_PY, "99999999999999999999"),
        (SETUP_PY, "{unrelated}"),
        (SETUP_SH, None),
    ],
    ids=[
        "setup.py",
        "setup.py handed a word",
        "setup.py handed a superscript digit",
        "setup.py handed a number past any descriptor",
        "setup.py handed a descriptor of another file",
        "scripts/setup.sh",
    ],
)
def test_a_set_up_waits_for_one_running_in_the_same_checkout(checkout, tmp_path, command, handed):
    # TAVRIX_SETUP_LOCK that names no descriptor of the lock file is no sign of holding the lock.
    output = tmp_path / "stdout"
    with open(checkout / "build" / "setup.lock", "a") as lock, open(tmp_path / "unrelated", "a") as unrelated:
        fcntl.flock(lock, fcntl.LOCK_EX)
        env = environment(PYTHON="./python")
        if handed:
            env["TAVRIX_SETUP_LOCK"] = handed.format(unrelated=unrelated.fileno())
        with background(command, checkout, tmp_path, env=env, pass_fds=[unrelated.fileno()]) as waiting:
            try:
                until(waiting, output.read_text, 60, "set-up did not say it was waiting")
                assert output.read_text() == WAITING, (tmp_path / "stderr").read_text()
                assert waiting.poll() is None
                # Nothing but the interpreter that waits has run: no pip, no check of the requirements, no build.
                runs = (checkout / "python.runs").read_text().splitlines()
                assert len(runs) == 1, runs
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
            # Waiting again, now for the lock its own script holds, it would wait forever.
            until(waiting, lambda: output.read_text().count(WAITING) > 1, 120, "set-up did not end")
            assert output.read_text().count(WAITING) == 1, "set-up waited for its own lock"
    assert waiting.returncode == 0, (tmp_path / "stderr").read_text()
    assert progress(output.read_text()) == dict.fromkeys(MODULES, KEPT)


@pytest.mark.parametrize("command", [SETUP_PY, SETUP_SH], ids=["setup.py", "scripts/setup.sh"])
def test_a_set_up_handed_the_lock_it_holds_does_not_wait_for_it(checkout, tmp_path, command):
    # setup.py is handed the descriptor on which this test holds the lock; scripts/setup.sh takes it itself.
    output = tmp_path / "stdout"
    with open(checkout / "build" / "setup.lock", "a") as lock:
        env = environment(PYTHON="./python")
        if command == SETUP_PY:
            fcntl.flock(lock, fcntl.LOCK_EX)
            env["TAVRIX_SETUP_LOCK"] = str(lock.fileno())
        with background(command, checkout, tmp_path, env=env, pass_fds=[lock.fileno()]) as running:
            until(running, lambda: WAITING in output.read_text(), 120, "set-up did not end")
            assert WAITING not in output.read_text(), "set-up waited for the lock it holds"
    assert running.returncode == 0, (tmp_path / "stderr").read_text()
    assert progress(output.read_text()) == dict.fromkeys(MODULES, KEPT)
    # Of all the interpreter's runs, only the build is told which descriptor holds the lock.
    runs = (checkout / "python.runs").read_text().splitlines()
    handed = [run.partition(" ")[2] for run in runs if run.startswith("TAVRIX_SETUP_LOCK=")]
    assert handed == [shlex.join(BUILD[1:])], runs


def test_a_module_that_does_not_compile_fails_set_up_with_the_compilers_errors(checkout):
    broken = MODULES[-1]
    (checkout / "tavrix" / f"{broken}.cpp").write_text("#error this unit does not compile\n")
    done = run(checkout, *BUILD)
    assert done.returncode == 1
    assert "error: #error this unit does not compile" in done.stdout
    assert done.stderr.splitlines()[-1] == f"error: {broken} did not compile: the compiler's errors are above"
    assert progress(done.stdout) == {**dict.fromkeys(MODULES[:-1], KEPT), broken: ["building"]}


@pytest.mark.parametrize(
    "disposition", [signal.SIG_DFL, signal.SIG_IGN], ids=["Ctrl-C", "Ctrl-C ignored by set-up but not by ninja"]
)
def test_a_set_up_interrupted_while_compiling_says_so(checkout, tmp_path, disposition):
    # Two build threads, both compiling when Ctrl-C comes, and four modules waiting their turn.
    env = environment(CXX=str(checkout / "slow-c++"), COMPILING="600", MAX_JOBS="2")
    compiles = checkout / "slow-c++.compiling"

    def compiling():
        return len(compiles.read_text().splitlines()) if compiles.exists() else 0

    # Set-up gets SIGINT as told, not as this test was started: a job a script
    # starts in the background ignores it, as set-up then does, leaving it to ninja.
    dispose = lambda: signal.signal(signal.SIGINT, disposition)  # noqa: E731
    with background(BUILD, checkout, tmp_path, env=env, preexec_fn=dispose) as interrupted:
        until(interrupted, lambda: compiling() >= 2, 120, "set-up did not start compiling")
        assert interrupted.poll() is None, (tmp_path / "stderr").read_text()
        # As Ctrl-C in a terminal does: to set-up and ninja, which passes it on to its compiles.
        os.killpg(interrupted.pid, signal.SIGINT)
        until(interrupted, lambda: compiling() > 2, 60, "set-up did not end")
        assert compiling() == 2, "set-up started another compile"
    assert interrupted.returncode != 0
    assert (tmp_path / "stderr").read_text().splitlines()[-1] == "error: set-up was interrupted"
    assert progress((tmp_path / "stdout").read_text()) == dict.fromkeys(MODULES[:2], ["building"])

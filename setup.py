import copy
import fcntl
import filecmp
import hashlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time

import torch
from setuptools import setup
from setuptools.errors import BaseError, CompileError
from torch.utils import cpp_extension
from torch.utils.cpp_extension import BuildExtension, CppExtension

HERE = os.path.dirname(os.path.abspath(__file__))

# Torch finds ninja on PATH only; the one installed beside this interpreter
# (a venv's, say, used without activating it) comes first.
os.environ["PATH"] = os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")])
HEADERS = os.path.join(HERE, "tavrix", "csrc")

# One extension module per deliverable; the C++ standard is left to BuildExtension.
DELIVERABLES = [
    "globals_tvx",
    "modules_tvx",
    "tracker_tvx",
    "blockwise_tvx",
    "block_refresh",
    "utils_tvx",
]


def extension(name):
    return CppExtension(
        f"tavrix.{name}",
        [os.path.join("tavrix", f"{name}.cpp")],
        include_dirs=[HEADERS],
        # Hidden visibility keeps each module's inline helpers (and their statics) its
        # own; only the module entry point is exported.
        extra_compile_args=["-g0", "-O2", "-fvisibility=hidden"],
    )


def build_folder():
    """The folder name for builds by this interpreter against this torch.

    Objects and modules of another interpreter or torch are never reused: they
    differ in ABI while their sources, and even their compile commands, may not.
    """
    identity = [sys.prefix, os.path.realpath(sys.executable), str(torch.__version__), os.path.dirname(torch.__file__)]
    digest = hashlib.sha256("\n".join(identity).encode()).hexdigest()[:12]
    return f"torch-{torch.__version__}-{digest}"


def say(line):
    # One write per line: modules building side by side print from several threads.
    sys.stdout.write(f"tavrix: {line}\n")
    sys.stdout.flush()


def workers():
    """MAX_JOBS when set, as for PyTorch's own extension builds; else the cores this process may use."""
    jobs = os.environ.get("MAX_JOBS", "")
    if jobs.isdigit() and int(jobs) > 0:
        return int(jobs)
    return len(os.sched_getaffinity(0))


def modified(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def recorded(path):
    try:
        with open(path, encoding="utf-8") as record:
            return record.read()
    except FileNotFoundError:
        return None


def link_mark(path):
    """What a finished link left at `path`: its size and time."""
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return None
    return f"{found.st_size} {found.st_mtime_ns}"


def finished_link(command, output):
    """What the record of a finished link of `output` by `command` holds."""
    return f"{command}\n{link_mark(output)}"


def link_record(folder, output):
    """The record of the last finished link of `output` from the objects in `folder`.

    One per output, since a build for an install links the same objects into
    another folder than the build in place; all stay in the module's build
    folder, out of any install.
    """
    digest = hashlib.sha256(os.path.abspath(output).encode()).hexdigest()[:12]
    return os.path.join(folder, f"linked-{digest}")


def link_command(compiler, *args, **options):
    """The command that `compiler.link(*args, **options)` runs when it links."""
    planner = copy.copy(compiler)
    planner.force = True
    commands = []
    # Older setuptools run it through spawn, newer through call.
    planner.spawn = planner.call = commands.append
    type(compiler).link(planner, *args, **options)
    (command,) = commands
    return shlex.join(map(str, command))


def lock_setup(path):
    """The open lock file at `path`, once this process holds the lock.

    scripts/setup.sh holds the lock for its whole run, on a descriptor it
    names in TAVRIX_SETUP_LOCK. A flock belongs to the open file: locking that
    one again holds at once, where the file opened anew would wait forever.
    """
    held = os.environ.get("TAVRIX_SETUP_LOCK", "")
    lock = None
    # A value that names no descriptor of the lock file is ignored, and the file
    # opened anew. isdigit() alone takes digits that int() refuses (²), and a
    # number past any descriptor overflows fstat.
    if held.isascii() and held.isdigit():
        try:
            if os.path.samestat(os.fstat(int(held)), os.stat(path)):
                lock = open(int(held), "a", closefd=False)
        except (OSError, OverflowError):
            pass
    if lock is None:
        lock = open(path, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say("waiting for another set-up in this checkout to finish")
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


# Set by Ctrl-C, which ninja and the compilers get too, or by a ninja run that
# it stopped: the build threads then start no further compile.
interrupted = threading.Event()

# How ninja ends a build that SIGINT stopped, its own or a compile's: 130, or 2
# from older ninja. A set-up started in the background ignores Ctrl-C, which
# ninja handles all the same: its status is then the only sign of it.
NINJA_INTERRUPTED = {130, 2}


def interrupt(signum, frame):
    interrupted.set()
    raise KeyboardInterrupt


class Progress:
    """The progress lines of one module: the first sign of work announces it."""

    def __init__(self, name):
        self.name = name
        self.started = None

    def start(self):
        if self.started is None:
            self.started = time.monotonic()
            say(f"building {self.name}")


# The module each build thread works on, for the ninja run below to announce
# and its link to be recorded in its build folder.
current = threading.local()
run_ninja = cpp_extension._run_ninja_build


def run_ninja_when_needed(build_directory, verbose, error_prefix):
    # Torch's backend runs ninja on each module's build.ninja as soon as it has
    # written it. Ninja decides from the compile command and every header the
    # last compile read; asked first (a dry run), it tells whether the module
    # starts building, and an up-to-date module prints nothing of ninja's.
    plan = subprocess.run(["ninja", "-n"], cwd=build_directory, capture_output=True, text=True)
    if plan.returncode == 0 and "ninja: no work to do." in plan.stdout:
        return
    if interrupted.is_set():
        raise KeyboardInterrupt
    current.progress.start()
    try:
        run_ninja(build_directory, verbose, error_prefix)
    except RuntimeError as failure:
        ninja = failure.__cause__
        if isinstance(ninja, subprocess.CalledProcessError) and ninja.returncode in NINJA_INTERRUPTED:
            interrupted.set()
            raise KeyboardInterrupt from None
        raise


cpp_extension._run_ninja_build = run_ninja_when_needed


class BuildModules(BuildExtension):
    """Builds the modules side by side, and only what ninja finds out of date.

    Torch's ninja backend writes one build.ninja into the build folder it is
    given, so modules built at once in one folder overwrite each other's; here
    each module has a folder of its own, kept between builds, where ninja
    recompiles only what changed. A module is relinked only when its object
    changed, its link command changed, or the linked module is not the one its
    last finished link left.
    """

    def finalize_options(self):
        asked = self.force or self.distribution.get_command_obj("build").force
        super().finalize_options()
        # The ninja backend forces every module to be rebuilt and relinked;
        # ninja and the linker's own test decide instead, unless --force was
        # given to this command or to `build`.
        self.force = bool(asked)
        if self.parallel is None:
            # Without ninja, torch's compile swaps the compiler command shared by
            # all modules while it runs, so modules must then build one by one.
            self.parallel = workers() if self.use_ninja else 1
        self.build_temp = os.path.join(self.build_temp, build_folder())
        if self.inplace:
            # Linked modules wait here to be copied into the package; a build
            # that installs from build_lib keeps the folder it was given.
            self.build_lib = os.path.join(self.build_temp, "lib")

    def run(self):
        if not self.extensions:
            super().run()
            return
        # Two builds at once in one checkout would run ninja in the same folders
        # and write the same modules.
        base = self.get_finalized_command("build").build_base
        os.makedirs(base, exist_ok=True)
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, interrupt)
        try:
            with lock_setup(os.path.join(base, "setup.lock")):
                super().run()
        except KeyboardInterrupt:
            # Rather than the failed compiles of the modules it stopped.
            raise BaseError("set-up was interrupted") from None

    def build_extensions(self):
        compiler = self.compiler
        link = compiler.link

        def link_when_changed(target_desc, objects, output, *args, **options):
            # The linker writes its module in place, and a link cut short leaves a
            # module newer than its object, which the linker's own test would keep;
            # nor does that test see the link command change. A module that is not
            # what the last finished link by this command left is linked again.
            command = link_command(compiler, target_desc, objects, output, *args, **options)
            record = link_record(current.folder, output)
            if os.path.exists(output) and recorded(record) != finished_link(command, output):
                os.remove(output)
            link(target_desc, objects, output, *args, **options)
            with open(record, "w", encoding="utf-8") as done:
                done.write(finished_link(command, output))

        compiler.link = link_when_changed
        super().build_extensions()

    def build_extension(self, ext):
        name = ext.name.rpartition(".")[2]
        target = self.get_ext_fullpath(ext.name)
        own = copy.copy(self)
        own.build_temp = current.folder = os.path.join(self.build_temp, name)
        current.progress = progress = Progress(name)
        if self.force:
            # Ninja would otherwise keep every object it finds up to date.
            shutil.rmtree(own.build_temp, ignore_errors=True)
        linked = modified(target)
        if self.force or not self.use_ninja:
            progress.start()
        # The copy goes past the test of setuptools' build_extension, which
        # compares the times of the unit and the module only: ninja decides
        # what compiles.
        # The compiler keeps this command's force: a module is relinked only
        # when its object is newer, or its link record (build_extensions) says.
        own.force = True
        try:
            super(BuildModules, own).build_extension(ext)
        except RuntimeError as failure:  # how torch's ninja backend reports a failed compile
            raise CompileError(f"{name} did not compile: the compiler's errors are above") from failure
        if progress.started is None and modified(target) == linked:
            say(f"{name} is up to date")
            return
        progress.start()
        say(f"built {name} in {time.monotonic() - progress.started:.0f} s")

    def copy_extensions_to_source(self):
        # A module in the package that is not byte for byte the one linked here
        # (cut short, missing, or another interpreter's build) is replaced. The
        # new file takes the old one's name by a rename: a process that has the
        # old one loaded keeps it intact.
        for ext in self.extensions:
            fullname = self.get_ext_fullname(ext.name)
            built = os.path.join(self.build_lib, self.get_ext_filename(fullname))
            inplace = self.get_ext_fullpath(ext.name)
            if os.path.exists(inplace) and filecmp.cmp(built, inplace, shallow=False):
                continue
            partial = f"{inplace}.partial"
            shutil.copy2(built, partial)
            os.replace(partial, inplace)


# The editable install that scripts/setup.sh makes after building the modules in
# place only points Python at this checkout; with TAVRIX_PREBUILT set it builds nothing.
PREBUILT = bool(os.environ.get("TAVRIX_PREBUILT"))

setup(
    ext_modules=[] if PREBUILT else [extension(name) for name in DELIVERABLES],
    cmdclass={"build_ext": BuildModules},
)

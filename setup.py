import copy
import os
import re
import shutil
import sys
import sysconfig
import time

import torch
from setuptools import setup
from setuptools.errors import CompileError
from setuptools.modified import newer_group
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

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_headers(source):
    """The headers of tavrix/csrc that `source` includes, directly or through one another."""
    found, pending = set(), [source]
    while pending:
        with open(pending.pop(), encoding="utf-8") as unit:
            for name in INCLUDE.findall(unit.read()):
                header = os.path.join(HEADERS, name)
                if header not in found and os.path.isfile(header):
                    found.add(header)
                    pending.append(header)
    return sorted(found)


def extension(name):
    source = os.path.join("tavrix", f"{name}.cpp")
    return CppExtension(
        f"tavrix.{name}",
        [source],
        include_dirs=[HEADERS],
        # A module is built again when its unit, a header it includes, this file
        # (its flags) or the installed torch is newer than the module.
        depends=project_headers(source) + [__file__, torch.version.__file__],
        # Hidden visibility keeps each module's inline helpers (and their statics) its
        # own; only the module entry point is exported.
        extra_compile_args=["-g0", "-O2", "-fvisibility=hidden"],
    )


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


class BuildModules(BuildExtension):
    """Builds the modules side by side, and only those whose inputs changed.

    Torch's ninja backend writes one build.ninja into the build folder it is
    given, so modules built at once in one folder overwrite each other's; here
    each module has a folder of its own, kept between builds, where ninja
    recompiles only what changed.
    """

    def finalize_options(self):
        asked = self.force or self.distribution.get_command_obj("build").force
        super().finalize_options()
        # The ninja backend forces every module to be rebuilt and relinked; the
        # dependency test of build_extension decides instead, unless --force
        # was given to this command or to `build`.
        self.force = bool(asked)
        if self.parallel is None:
            # Without ninja, torch's compile swaps the compiler command shared by
            # all modules while it runs, so modules must then build one by one.
            self.parallel = workers() if self.use_ninja else 1

    def build_extension(self, ext):
        name = ext.name.rpartition(".")[2]
        target = self.get_ext_fullpath(ext.name)
        if not (self.force or newer_group(ext.sources + ext.depends, target)):
            say(f"{name} is up to date")
            return
        say(f"building {name}")
        started = time.monotonic()
        own = copy.copy(self)
        own.build_temp = os.path.join(self.build_temp, name)
        if self.force:
            # Ninja would otherwise keep every object it finds up to date.
            shutil.rmtree(own.build_temp, ignore_errors=True)
        try:
            super(BuildModules, own).build_extension(ext)
        except RuntimeError as failure:  # how torch's ninja backend reports a failed compile
            raise CompileError(f"{name} did not compile: the compiler's errors are above") from failure
        # Ninja may have found nothing to recompile (a change to this file that
        # leaves the flags as they were), and then nothing is relinked: the
        # module is current all the same.
        os.utime(target)
        say(f"built {name} in {time.monotonic() - started:.0f} s")


# The editable install that scripts/setup.sh makes after building the modules in
# place only points Python at this checkout; with TAVRIX_PREBUILT set it builds nothing.
PREBUILT = bool(os.environ.get("TAVRIX_PREBUILT"))

setup(
    ext_modules=[] if PREBUILT else [extension(name) for name in DELIVERABLES],
    cmdclass={"build_ext": BuildModules},
)

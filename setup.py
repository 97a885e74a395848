import os

from setuptools import setup
from torch.utils.cpp_extension import BuildExtension, CppExtension

HERE = os.path.dirname(os.path.abspath(__file__))

# One extension module per deliverable; the C++ standard is left to BuildExtension.
DELIVERABLES = [
    "globals_tvx",
    "modules_tvx",
    "tracker_tvx",
    "blockwise_tvx",
    "block_refresh",
    "utils_tvx",
]


setup(
    ext_modules=[
        CppExtension(
            f"tavrix.{name}",
            [f"tavrix/{name}.cpp"],
            include_dirs=[os.path.join(HERE, "tavrix", "csrc")],
            # Hidden visibility keeps each module's inline helpers (and their statics) its
            # own; only the module entry point is exported.
            extra_compile_args=["-g0", "-O2", "-fvisibility=hidden"],
        )
        for name in DELIVERABLES
    ],
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
)

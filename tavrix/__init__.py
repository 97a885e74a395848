"""tavrix: dendrite growth for networks wrapped by the morvane training library."""

# The compiled modules link against libtorch; loading torch first puts its
# libraries in the process before any of them is imported.
import torch  # noqa: F401

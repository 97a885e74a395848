"""Saving and loading a grown network of about 10 M parameters.

A three-layer MLP (1024-1024-1024-512) is wrapped by the host stand-in and
grown with three dendrites per layer, as a training loop grows it. Timed
(median of --repeat runs, the file removed between runs):

  raw write + fsync    the state dict's number of bytes written and synced: the disk
  clean pipeline       the two deep copies, compaction and refresh that a save
                       makes before it writes
  vx_save_net          the whole save: the clean pipeline, then the file written
                       under a temporary name, synced and renamed
  save_file + fsync    safetensors of the inference form's state dict, synced
  torch.save           torch.save of the same state dict, not synced
  torch.save + fsync   the same, synced

and the loads back: `load_net` into a cleaned network of the same shape,
safetensors' `load_file`, and `torch.load` of the state dict; the same for the
torch format (the whole network saved by `torch.save`). Seconds, the state
dict's size over the seconds, and file sizes are printed. Nothing is asserted.

    python benchmarks/bench_checkpoints.py [--repeat N] [--folder DIR]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import torch
from torch import nn

# Run from a checkout: the package, the host stand-in and the tests' growth routine.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]

from grown_networks import grow  # noqa: E402
from morvane import globals_morvane as GMV  # noqa: E402
from morvane import utils_morvane as UMV  # noqa: E402
from safetensors.torch import load_file, save_file  # noqa: E402
from tavrix import utils_tvx as UTX  # noqa: E402


def grown_network():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(1024, 1024), nn.Tanh(), nn.Linear(1024, 1024), nn.Tanh(), nn.Linear(1024, 512))
    return grow(model, torch.randn(32, 1024), torch.randn(32, 512), dendrites=3)


def synced(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def median_seconds(run, repeat, written=None):
    """Median time of `run`; the file it writes, if any, is removed after each run."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
        if written is not None:
            os.remove(written)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--folder", default=None, help="where the files go (default: a temporary folder)")
    args = parser.parse_args()
    torch.set_num_threads(1)

    started = time.perf_counter()
    net = grown_network()
    print(f"grown in {time.perf_counter() - started:.1f} s: {UTX.vx_count_params(net) / 1e6:.2f} M parameters "
          f"in the inference form ({sum(p.numel() for p in net.parameters()) / 1e6:.2f} M in training)")
    state_dict = UTX.clean_net(UMV.deep_copy_mvn(net)).state_dict()
    nbytes = sum(t.numel() * t.element_size() for t in state_dict.values())
    print(f"inference form state dict: {len(state_dict)} tensors, {nbytes / 2**20:.1f} MiB")
    payload = b"\1" * nbytes

    def clean_pipeline():
        compacted = UTX.BMV.blockwise_network(UMV.deep_copy_mvn(net))
        UTX.BR.refresh_net(UMV.deep_copy_mvn(compacted))

    def raw_write(path):
        with open(path, "wb") as f:
            f.write(payload)
            f.flush()
            os.fsync(f.fileno())

    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        ours = os.path.join(folder, "grown_mvn.pt")
        other = os.path.join(folder, "other.pt")

        def row(label, seconds, size_of=None, moves_data=True):
            rate = f"{nbytes / 2**20 / seconds:8.0f} MiB/s" if moves_data else " " * 14
            size = f"  file {os.path.getsize(size_of) / 2**20:.1f} MiB" if size_of else ""
            print(f"  {label:<32} {seconds:7.3f} s {rate}{size}")

        row("raw write + fsync", median_seconds(lambda: raw_write(other), args.repeat, other))
        row("clean pipeline (no file)", median_seconds(clean_pipeline, args.repeat), moves_data=False)
        for safe in (True, False):
            GMV.mc.set_using_safe_tensors(safe)
            print("safetensors format" if safe else "torch format (the whole network)")
            row("vx_save_net", median_seconds(lambda: UTX.vx_save_net(net, folder, "grown"), args.repeat, ours))
            if safe:
                row("save_file + fsync", median_seconds(lambda: (save_file(state_dict, other), synced(other)),
                                                        args.repeat, other))
            row("torch.save(state dict)", median_seconds(lambda: torch.save(state_dict, other), args.repeat, other))
            row("torch.save(state dict) + fsync",
                median_seconds(lambda: (torch.save(state_dict, other), synced(other)), args.repeat, other))
            UTX.vx_save_net(net, folder, "grown")
            torch.save(state_dict, other)
            target = UTX.clean_net(UMV.deep_copy_mvn(net))
            row("load_net", median_seconds(lambda: UTX.load_net(target, folder, "grown_mvn"), args.repeat), ours)
            if safe:
                row("load_file", median_seconds(lambda: load_file(ours), args.repeat))
            row("torch.load(state dict)", median_seconds(lambda: torch.load(other, weights_only=True), args.repeat),
                other)
            os.remove(ours)
            os.remove(other)


if __name__ == "__main__":
    main()

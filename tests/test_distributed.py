"""Two processes train one network under torch.distributed; only rank 0 writes the checkpoint."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


@pytest.mark.parametrize("checkpoint_format", ["safetensors", "torch"])
def test_two_ranks_grow_a_network_and_rank_0_alone_saves_it(tmp_path, checkpoint_format):
    folder = str(tmp_path / "checkpoints")
    store = str(tmp_path / "store")
    env = dict(os.environ, WORLD_SIZE="2", PYTHONPATH=os.pathsep.join([HERE, ROOT, os.path.join(ROOT, "host")]))
    env.pop("RANK", None)
    ranks = [
        subprocess.Popen(
            [sys.executable, os.path.join(HERE, "distributed_worker.py"), store, folder, checkpoint_format],
            env=dict(env, RANK=str(rank)), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for rank in (0, 1)
    ]
    outputs = []
    try:
        for process in ranks:
            outputs.append(process.communicate(timeout=300))
    finally:
        for process in ranks:
            process.kill()
            process.wait()
    for rank, (process, (out, err)) in enumerate(zip(ranks, outputs)):
        assert process.returncode == 0 and out.splitlines()[-1] == f"rank {rank} done", err
    assert os.listdir(folder) == ["grown_mvn.pt"]
    assert not os.path.exists(folder + "-rank1")

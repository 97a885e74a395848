"""One rank of the multi-process checkpoint test; `test_distributed.py` starts two of them.

    python distributed_worker.py STORE FOLDER FORMAT    (RANK and WORLD_SIZE in the environment)

Both ranks grow the same network, each on its own shard of the data. In mode "n"
the model trains wrapped in DistributedDataParallel. Mode "p" cannot run under
it: the candidates' gradients come from a second backward pass, over the
candidate loss, that `optimizer.step()` runs after the loss's backward pass.
DDP's reducer only averages gradients of the backward pass that follows its own
forward, and its hooks on the candidate parameters then fire outside that
iteration, so the next forward fails ("Expected to have finished reduction in
the prior iteration ..."; with find_unused_parameters=True the backward fails
with "Encountered gradient which is undefined, but still allreduced by DDP
reducer"). In mode "p" the plain model trains, and the candidates' gradients
are averaged with all_reduce just before the optimizer's own step. The value
trackers' statistics, which decide the snapshots, are rank 0's, as DDP's buffer
broadcast makes them in mode "n".

Every rank then calls `vx_save_net`; rank 0 checks that the checkpoint loads
into a network of the same shape whose every weight differs and gives the
grown network's outputs. Each rank ends by printing "rank <r> done".
"""

import gc
import os
import sys

import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

from grown_networks import redrawn
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import tracker_tvx as TVX
from tavrix import utils_tvx as UTX

def new_optimizer(model):
    return GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=0.05)


def steps(model, optimizer, shard):
    for x, y in shard:
        optimizer.zero_grad()
        nn.functional.mse_loss(model(x), y).backward()
        optimizer.step()


def averaged(optimizer):
    """The optimizer, its own step now preceded by averaging the gradients over the ranks."""
    own_step = optimizer._original_step

    def step(*args, **kwargs):
        world = dist.get_world_size()
        for group in optimizer.param_groups:
            for parameter in group["params"]:
                grad = parameter.grad if parameter.grad is not None else torch.zeros_like(parameter)
                dist.all_reduce(grad)
                parameter.grad = grad / world
        return own_step(*args, **kwargs)

    optimizer._original_step = step
    return optimizer


def train_neurons(model, shard):
    # Candidates take no part in mode "n": their parameters get no gradient.
    wrapped = DistributedDataParallel(model, find_unused_parameters=True)
    steps(wrapped, new_optimizer(model), shard)
    # Its hooks must be gone before a candidate backward pass runs.
    del wrapped
    gc.collect()


def train_candidates(model, shard):
    steps(model, averaged(new_optimizer(model)), shard)
    for buffer in model.buffers():
        dist.broadcast(buffer, 0)
    # Checked here: the next DDP wrap copies rank 0's weights to every rank anyway.
    same_on_every_rank(model)


def grow(model, shard, dendrites):
    """Each cycle trains the neurons, then the candidates; the tracker hooks record the
    candidates' scores and snapshot the improved ones, and the switch back to mode "n"
    turns each layer's best snapshot into a dendrite."""
    model = MMV.initialize_mvn(model)
    tracker = GMV.mvn_tracker
    for _ in range(dendrites):
        train_neurons(model, shard)
        tracker.switch_mode()
        tracker.start_epoch()
        train_candidates(model, shard)
        TVX.update_vx_scores(tracker)
        TVX.check_best_mvn_score_improvement()
        tracker.member_vars["num_epochs_run"] += 1
        tracker.switch_mode()
    train_neurons(model, shard)
    assert [m.dendrite_module.num_dendrites for m in tracker.neuron_module_vector] == [dendrites, dendrites]
    return model


def same_on_every_rank(model):
    mine = {name: value.detach() for name, value in model.state_dict().items()}
    everyone = [None] * dist.get_world_size()
    dist.all_gather_object(everyone, mine)
    for theirs in everyone:
        assert theirs.keys() == mine.keys()
        for name, value in mine.items():
            torch.testing.assert_close(theirs[name], value, rtol=0, atol=0, msg=name)


def main(store, folder, checkpoint_format):
    rank = int(os.environ["RANK"])
    dist.init_process_group("gloo", init_method=f"file://{store}", rank=rank, world_size=int(os.environ["WORLD_SIZE"]))
    torch.manual_seed(0)  # the same starting weights and candidates on every rank
    GMV.mc.set_silent(True)
    GMV.mc.set_global_candidates(2)
    GMV.mc.set_initial_correlation_batches(1)
    GMV.mc.set_using_safe_tensors(checkpoint_format == "safetensors")
    data = torch.Generator().manual_seed(rank + 1)  # each rank its own shard
    shard = [(torch.randn(16, 5, generator=data), torch.randn(16, 3, generator=data)) for _ in range(4)]
    model = grow(nn.Sequential(nn.Linear(5, 8), nn.Tanh(), nn.Linear(8, 3)), shard, dendrites=2)
    same_on_every_rank(model)

    x = torch.randn(32, 5, generator=torch.Generator().manual_seed(7))
    with torch.no_grad():
        expected = model(x)
    assert UTX.vx_save_net(model, folder, "grown") is None
    if rank != 0:
        assert UTX.vx_save_net(model, folder + "-rank1", "grown") is None
        assert not os.path.exists(folder + "-rank1")
    dist.barrier()
    if rank == 0:
        target = UTX.clean_net(redrawn(model))
        with torch.no_grad():
            assert not torch.allclose(target(x), expected)
            UTX.load_net(target, folder, "grown_mvn")
            torch.testing.assert_close(target(x), expected)
            torch.testing.assert_close(model(x), expected, rtol=0, atol=0)
    dist.barrier()
    dist.destroy_process_group()
    print(f"rank {rank} done")


if __name__ == "__main__":
    main(*sys.argv[1:])

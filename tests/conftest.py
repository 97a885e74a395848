import os
import subprocess
import sys

import pytest
import torch

from grown_networks import grown_networks
from morvane import globals_morvane as GMV
from morvane import utils_morvane as UMV
from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV


@pytest.fixture
def halts():
    """One entry per halt for interactive inspection during the test."""
    return []


@pytest.fixture(autouse=True)
def fresh_host(monkeypatch, halts):
    GMV.reset()
    monkeypatch.setattr(sys, "breakpointhook", lambda *args, **kwargs: halts.append((args, kwargs)))
    yield
    GMV.reset()


@pytest.fixture(scope="session")
def grown():
    """name -> (network, input, its output) for the networks grown with several dendrites per layer."""
    return grown_networks()


@pytest.fixture(params=["linear", "conv"])
def grown_copy(request):
    """A deep copy (by the host) of a network grown with several dendrites per layer, an input, and its output."""
    net, x, expected = grown_networks()[request.param]
    GMV.reset()  # the first call grows the networks through the host
    return UMV.deep_copy_mvn(net), x, expected


@pytest.fixture
def default_dtype():
    """Sets the default floating type for the test (call it with the type); the type it found is put back afterwards."""
    previous = torch.get_default_dtype()
    yield torch.set_default_dtype
    torch.set_default_dtype(previous)


@pytest.fixture
def compaction(monkeypatch):
    """The compaction walks, each call recorded (walk, network) before it runs."""
    calls = []

    def record(owner, name):
        walk = getattr(owner, name)

        def recording(net):
            calls.append((name, net))
            return walk(net)

        monkeypatch.setattr(owner, name, recording)

    record(BMV, "blockwise_network")
    record(BR, "refresh_net")
    return calls


@pytest.fixture
def child_python():
    """Runs a new interpreter on the given arguments, the host stand-in, the package and the tests importable.

    For calls that may end the interpreter: the completed process, its output captured as text.
    """
    tests = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(tests)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, root, os.path.join(root, "host")]))
    env.pop("RANK", None)

    def run(*args):
        return subprocess.run([sys.executable, *map(str, args)], env=env, capture_output=True, text=True, timeout=600)

    return run

import sys

import pytest

from morvane import globals_morvane as GMV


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

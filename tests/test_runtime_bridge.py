"""Halts, printed lines and process ends from the compiled modules, as a real process sees them."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# A non-finite covariance prints its warning and halts for inspection.
HALTING_CALL = textwrap.dedent(
    """
    import math, torch
    from morvane import globals_morvane as GMV
    from tavrix import modules_tvx as MVX
    GMV.mc.set_running_average_vx(False)
    MVX.get_current_covariance(torch.tensor([[math.inf], [0.0]]), torch.ones(2, 1), [0], [1, -1])
    print("carried on")
    """
)


def run(code, tmp_path, breakpoint_setting):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "host"), str(tmp_path)]))
    env["PYTHONBREAKPOINT"] = breakpoint_setting
    return subprocess.run(
        [sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize(
    "setting, halted",
    [("0", False), ("halt_probe.hook", True)],
)
def test_halts_go_through_the_breakpoint_hook(tmp_path, setting, halted):
    (tmp_path / "halt_probe.py").write_text("def hook(*args, **kwargs):\n    print('halted here')\n")
    done = run(HALTING_CALL, tmp_path, setting)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["Covariance contains NaN values.", "For layer: None"]
    assert ("halted here" in lines) is halted
    assert lines[-1] == "carried on"


def test_process_end_is_a_system_exit_with_status(tmp_path):
    # A failing candidate processor ends the process with status 1 after its traceback.
    code = textwrap.dedent(
        """
        import torch
        from morvane import globals_morvane as GMV, modules_morvane as MMV
        from tavrix import modules_tvx as MVX

        class Broken:
            def pre_d(self, *args, **kwargs):
                raise ValueError("processor broke")
            def post_d(self, out):
                return out

        model = MMV.initialize_mvn(torch.nn.Sequential(torch.nn.Linear(3, 2)))
        neuron = GMV.mvn_tracker.neuron_module_vector[0]
        neuron.dendrite_module.candidate_processors = [Broken()]
        GMV.mvn_tracker.switch_mode()
        try:
            model(torch.randn(4, 3))
        except SystemExit as stop:
            print("exit status", stop.code)
            raise
        """
    )
    done = run(code, tmp_path, "0")
    assert done.returncode == 1
    assert "exit status 1" in done.stdout
    assert "ValueError: processor broke" in done.stderr


def test_lines_go_through_print_at_call_time(monkeypatch, halts):
    # As Python's print(): the current sys.stdout receives the line, and none at all is no error.
    import io
    import math

    import torch
    from morvane import globals_morvane as GMV

    from tavrix import modules_tvx as MVX

    GMV.mc.set_running_average_vx(False)
    args = (torch.tensor([[math.inf], [0.0]]), torch.ones(2, 1), [0], [1, -1])
    captured = io.StringIO()
    monkeypatch.setattr(sys, "stdout", captured)
    MVX.get_current_covariance(*args)
    assert captured.getvalue().startswith("Covariance contains NaN values.\n")
    monkeypatch.setattr(sys, "stdout", None)
    MVX.get_current_covariance(*args)
    assert len(halts) == 2

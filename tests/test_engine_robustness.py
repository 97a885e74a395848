"""The engine in a training loop driven as users drive one: evaluation forwards under no_grad,
steps under no_grad, a second thread running forwards, module conversion flags, interrupts, and
tensor subclasses where the running averages swap storage.

The loops run the wrapped Sequential(Linear(6, 16), Tanh, Linear(16, 3)) of the host stand-in in
mode "p", with an SGD optimizer set up by the host, and compare against the same loop without the
disturbance. What could crash the interpreter runs in a process of its own.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX

ROOT = Path(__file__).resolve().parents[1]


def stand_in(seed=0):
    """A fresh host with the wrapped network in mode "p" and its SGD optimizer."""
    GMV.reset()
    torch.manual_seed(seed)
    model = MMV.initialize_mvn(nn.Sequential(nn.Linear(6, 16), nn.Tanh(), nn.Linear(16, 3)))
    GMV.mvn_tracker.switch_mode()
    optimizer = GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    return model, optimizer


def batches(sizes, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(n, 6, generator=generator), torch.randn(n, 3, generator=generator)) for n in sizes]


def train_step(model, optimizer, x, y):
    optimizer.zero_grad()
    F.mse_loss(model(x), y).backward()
    optimizer.step()


def candidate_parameters():
    return [
        p
        for neuron_module in GMV.mvn_tracker.neuron_module_vector
        for p in neuron_module.dendrite_module.candidate_module.parameters()
    ]


def snapshot():
    return [p.detach().clone() for p in candidate_parameters()]


def assert_identical(actual, expected):
    assert len(actual) == len(expected)
    assert all(torch.equal(a, e) for a, e in zip(actual, expected))


def assert_trained(after, before):
    assert all(not torch.equal(a, b) for a, b in zip(after, before))


SIZES = [8, 5, 11, 3]


# ---------------------------------------------------------------------------
# A forward under no_grad in training mode


def run_with_probe(probe):
    model, optimizer = stand_in()
    initial = snapshot()
    for x, y in batches(SIZES):
        train_step(model, optimizer, x, y)
        if probe is not None:
            with torch.no_grad():
                model(probe)
            assert model.training
            assert GMV.mvn_tracker.queued_entries() == 0
    return initial, snapshot()


def test_no_grad_forward_between_steps_queues_nothing_and_leaves_training_unchanged():
    initial, probed = run_with_probe(torch.randn(7, 6))
    _, plain = run_with_probe(None)
    assert_trained(plain, initial)
    assert_identical(probed, plain)


# ---------------------------------------------------------------------------
# Candidate modules already in place are left alone by the forward

# The main thread trains while a monitoring thread runs forwards of the same model.
MONITORED_TRAINING = textwrap.dedent(
    """
    import threading
    import torch
    from test_engine_robustness import batches, stand_in, train_step

    torch.set_num_threads(1)
    model, optimizer = stand_in()
    stop = threading.Event()
    forwards = []
    failures = []

    def monitor():
        probe = torch.randn(4, 6)
        try:
            while not stop.is_set():
                with torch.no_grad():
                    model(probe)
                forwards.append(1)
        except BaseException as failure:
            failures.append(failure)
            raise

    thread = threading.Thread(target=monitor)
    thread.start()
    [(x, y)] = batches([32])
    for _ in range(3000):
        train_step(model, optimizer, x, y)
    stop.set()
    thread.join()
    print(len(forwards) > 0, failures)
    """
)


def test_forward_in_a_second_thread_while_training():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "host"), str(ROOT / "tests")]))
    done = subprocess.run([sys.executable, "-c", MONITORED_TRAINING], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["True []"]


@pytest.fixture
def overwriting_conversion():
    kept = torch.__future__.get_overwrite_module_params_on_conversion()
    torch.__future__.set_overwrite_module_params_on_conversion(True)
    yield
    torch.__future__.set_overwrite_module_params_on_conversion(kept)


def test_candidates_keep_their_parameters_and_train_when_conversion_overwrites(overwriting_conversion):
    model, optimizer = stand_in()
    parameters = candidate_parameters()
    initial = snapshot()
    for x, y in batches(SIZES):
        train_step(model, optimizer, x, y)
    assert all(p is q for p, q in zip(candidate_parameters(), parameters, strict=True))
    assert all(p.parameter_type == "candidate" for p in parameters)
    assert_trained(snapshot(), initial)


# ---------------------------------------------------------------------------
# A step under no_grad


def tracker_statistics():
    return [
        b.clone()
        for neuron_module in GMV.mvn_tracker.neuron_module_vector
        for values in neuron_module.dendrite_module.dendrite_values
        for b in values.buffers()
    ]


def run_steps(recording, running_average):
    model, optimizer = stand_in()
    GMV.mc.set_running_average_vx(running_average)
    initial = snapshot()
    for x, y in batches(SIZES):
        optimizer.zero_grad()
        F.mse_loss(model(x), y).backward()
        with torch.set_grad_enabled(recording):
            optimizer.step()
            assert torch.is_grad_enabled() is recording
    assert GMV.mvn_tracker.queued_entries() == 0
    return initial, snapshot(), tracker_statistics()


@pytest.mark.parametrize("running_average", [True, False])
def test_step_under_no_grad_trains_as_one_outside_it(running_average):
    _, inside, statistics_inside = run_steps(False, running_average)
    initial, outside, statistics_outside = run_steps(True, running_average)
    assert_trained(outside, initial)
    assert_identical(inside, outside)
    assert_identical(statistics_inside, statistics_outside)


def test_candidate_loss_made_under_no_grad_reaches_the_candidate():
    model, optimizer = stand_in()
    [(x, y)] = batches([8])
    optimizer.zero_grad()
    F.mse_loss(model(x), y).backward()
    values = GMV.mvn_tracker.neuron_module_vector[0].dendrite_module.dendrite_values[0]
    with torch.no_grad():
        loss, _ = MVX.get_cc_loss(values)
        assert not torch.is_grad_enabled()
    assert loss.requires_grad


# ---------------------------------------------------------------------------
# Interrupts and exit requests from attribute reads pass through as themselves


def after_one_backward():
    model, optimizer = stand_in()
    [(x, y)] = batches([8])
    optimizer.zero_grad()
    F.mse_loss(model(x), y).backward()
    return model, optimizer


def first_neuron_module():
    return GMV.mvn_tracker.neuron_module_vector[0]


def refusing(cls, name, error):
    """A subclass of `cls` whose attribute `name` raises `error` when read."""

    def read(self):
        raise error(name)

    return type("Refusing" + cls.__name__, (cls,), {name: property(read)})


def refuse(obj, name, error):
    obj.__class__ = refusing(type(obj), name, error)


class KeywordsFrom:
    """A candidate processor whose pre_d hands the candidate `keywords` for its keyword arguments."""

    def __init__(self, keywords):
        self.keywords = keywords

    def pre_d(self, *args, **kwargs):
        return args, self.keywords

    def post_d(self, output):
        return output


def step_reading_the_tracker_device(error):
    _, optimizer = after_one_backward()
    refuse(first_neuron_module().dendrite_module.dendrite_values[0], "device", error)
    optimizer.step()


def zero_grad_reading_the_tracker_device(error):
    _, optimizer = after_one_backward()
    refuse(first_neuron_module().dendrite_module.dendrite_values[0], "device", error)
    optimizer.zero_grad()


def candidate_call_testing_the_keyword_mapping(error):
    model, _ = stand_in()
    first_neuron_module().dendrite_module.candidate_processors = [KeywordsFrom(refusing(object, "keys", error)())]
    model(torch.randn(4, 6))


def live_output_reading_the_live_weights(error):
    model, _ = stand_in()
    neuron_module = first_neuron_module()
    neuron_module.module_config.set_learn_dendrites_live(True)
    refuse(neuron_module, "current_candidate_to_top", error)
    model(torch.randn(4, 6))


def optimizer_set_up_reading_a_role(error):
    stand_in()
    parameter = refusing(nn.Parameter, "parameter_type", error)(torch.zeros(2))
    GMV.mvn_tracker.setup_optimizer(nn.ParameterList([parameter]), torch.optim.SGD, lr=0.1)


def main_tagging_reading_a_property(error):
    MVX.set_main_parameters(refusing(nn.Linear, "frozen", error)(2, 2))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "place",
    [
        step_reading_the_tracker_device,
        zero_grad_reading_the_tracker_device,
        candidate_call_testing_the_keyword_mapping,
        live_output_reading_the_live_weights,
        optimizer_set_up_reading_a_role,
        main_tagging_reading_a_property,
    ],
    ids=lambda place: place.__name__,
)
def test_interrupt_from_an_attribute_read_passes_as_itself(place, error, capsys):
    with pytest.raises(BaseException) as raised:
        place(error)
    assert type(raised.value) is error
    assert "skipping vx batch" not in capsys.readouterr().out


def test_keywords_without_keys_are_refused_as_the_interpreter_refuses_them():
    model, _ = stand_in()
    keywords = refusing(object, "keys", AttributeError)()
    first_neuron_module().dendrite_module.candidate_processors = [KeywordsFrom(keywords)]
    with pytest.raises(TypeError) as raised:
        model(torch.randn(4, 6))
    assert str(raised.value) == f"argument after ** must be a mapping, not {type(keywords).__name__}"


# ---------------------------------------------------------------------------
# Running averages that take over new storage accept only plain tensors

# A __torch_dispatch__ wrapper subclass in each place that meets the storage swap of the moving
# average; every tracker field is read afterwards. In its own process: a field left holding a
# wrapper's storage crashes its next reader.
WRAPPED_AVERAGES = textwrap.dedent(
    """
    import json
    import torch
    from torch.utils._pytree import tree_map
    from morvane import globals_morvane as GMV
    from morvane import modules_morvane as MMV
    from tavrix import modules_tvx as MVX


    class Wrapper(torch.Tensor):
        @staticmethod
        def __new__(cls, elem):
            wrapper = torch.Tensor._make_wrapper_subclass(cls, elem.shape, dtype=elem.dtype, device=elem.device)
            wrapper.elem = elem
            return wrapper

        @classmethod
        def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
            unwrap = lambda t: t.elem if isinstance(t, Wrapper) else t
            wrap = lambda t: Wrapper(t) if isinstance(t, torch.Tensor) else t
            return tree_map(wrap, func(*tree_map(unwrap, args), **tree_map(unwrap, kwargs or {})))


    GMV.mc.set_initial_correlation_batches(0)
    results = {}
    for place in %s:
        config = MMV.MVNModuleConfig(False, torch.device("cpu"), torch.float32)
        values = MMV.DendriteValueTracker("layer", 3, 1, 2, config)
        values.current_batch_pearson = torch.ones(3)
        covariance = torch.ones(3)
        if place == "covariance":
            covariance = Wrapper(covariance)
        elif place == "current_batch_pearson":
            values.current_batch_pearson = Wrapper(values.current_batch_pearson)
        else:
            values._buffers[place] = Wrapper(values._buffers[place])
        try:
            MVX.update_saved_values_averages(values, torch.ones(2, 3), covariance, None, None, [0])
            outcome = ["returned"]
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        for tensor in values.buffers():
            (tensor + 1).sum().item()
        results[place] = outcome
    print(json.dumps(results))
    """
)

WRAPPED_PLACES = {
    "covariance": "prev_dendrite_candidate_correlation",
    "current_batch_pearson": "prev_dendrite_candidate_pearson",
    "prev_dendrite_candidate_correlation": "prev_dendrite_candidate_correlation",
    "prev_dendrite_candidate_pearson": "prev_dendrite_candidate_pearson",
}


@pytest.fixture(scope="module")
def wrapped_averages():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "host")]))
    done = subprocess.run([sys.executable, "-c", WRAPPED_AVERAGES % list(WRAPPED_PLACES)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("place, field", WRAPPED_PLACES.items())
def test_wrapper_subclass_meeting_the_storage_swap_is_refused(wrapped_averages, place, field):
    assert wrapped_averages[place] == ["TypeError", f"expected a plain tensor for {field}, got Wrapper"]


def test_parameter_fields_still_take_over_new_storage():
    GMV.mc.set_initial_correlation_batches(0)
    config = MMV.MVNModuleConfig(False, torch.device("cpu"), torch.float32)
    values = MMV.DendriteValueTracker("layer", 3, 1, 2, config)
    values.current_batch_pearson = torch.ones(3)
    fields = ["prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson"]
    for name in fields:
        values._buffers[name] = nn.Parameter(torch.zeros(3), requires_grad=False)
    kept = [getattr(values, name) for name in fields]
    MVX.update_saved_values_averages(values, torch.ones(2, 3), torch.ones(3), None, None, [0])
    for name, parameter in zip(fields, kept):
        assert getattr(values, name) is parameter
        torch.testing.assert_close(parameter, torch.full((3,), 1.0 - 0.99))

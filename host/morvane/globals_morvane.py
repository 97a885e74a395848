"""Host configuration `mc` and training tracker `mvn_tracker`.

`mc` serves every setting as `get_<name>()` / `set_<name>(value)`: the add-on's
settings start from `tavrix.globals_tvx`, the host's own from `HOST_SETTINGS`.
`reset()` rebinds both globals to fresh defaults; tavrix looks them up on this
module at every call, so the new objects take effect at once.

Add-on hooks the tracker calls, each looked up by name at the call:
- `apply_vx_grads()` / `apply_vx_zero()`: `modules_tvx.apply_vx_grads` /
  `apply_vx_zero` with each neuron module's dendrite module.
- `setup_optimizer(...)`: `tracker_tvx.setup_optimizer_vx` on the new optimizer.
- `end_epoch()`: `tracker_tvx.update_vx_scores`, `check_best_mvn_score_improvement`,
  `history_switch`, then `check_cap_switch` in mode "p"; after a switch, a new optimizer
  through `setup_optimizer`.
- `switch_mode()`: the neuron modules' switch steps (see `modules_morvane`).
"""

import copy

import torch
from torch import nn

from tavrix import globals_tvx


def _engine():
    from tavrix import modules_tvx

    return modules_tvx


def _tracker_hooks():
    from tavrix import tracker_tvx

    return tracker_tvx


# The host's own settings; mutable defaults are copied into each configuration.
HOST_SETTINGS = {
    "verbose": False,
    "extra_verbose": False,
    "silent": False,
    "global_candidates": 1,
    "mvn_forward_function": torch.sigmoid,
    "module_names_to_not_save": [],
    "modules_to_track": [nn.Linear, nn.Conv1d, nn.Conv2d, nn.Conv3d],
    "module_ids_to_track": [],
    "using_safe_tensors": True,
    "weight_tying_experimental": False,
    "n_epochs_to_switch": 10,
}

ADDON_SETTINGS = list(globals_tvx._TYPES)


class MVNConfig:
    """Current value of every setting, with a getter and a setter per name."""

    # Switch mode in which dendrite training ends by its improvement history.
    DOING_HISTORY = 1

    def __init__(self):
        self._values = {name: getattr(globals_tvx, name) for name in ADDON_SETTINGS}
        self._values.update({name: copy.copy(value) for name, value in HOST_SETTINGS.items()})

    def append_module_ids_to_track(self, module_ids):
        """Module paths that stay plain layers (no dendrites) when a network is wrapped."""
        self._values["module_ids_to_track"] = self._values["module_ids_to_track"] + list(module_ids)


def _accessors(name):
    def getter(self):
        return self._values[name]

    def setter(self, value):
        self._values[name] = value

    getter.__name__, setter.__name__ = f"get_{name}", f"set_{name}"
    return getter, setter


for _name in [*ADDON_SETTINGS, *HOST_SETTINGS]:
    for _method in _accessors(_name):
        setattr(MVNConfig, _method.__name__, _method)
del _name, _method


class MVNTracker:
    """Training record of one wrapped network and the driver of its mode switches."""

    def __init__(self):
        self.neuron_module_vector = []
        self._optimizer_recipe = None
        self.save_name = "mvn"
        self.member_vars = {
            "mode": "n",
            "step_status": 0,
            "num_epochs_run": 0,
            "epoch_last_improved": 0,
            "switch_mode": MVNConfig.DOING_HISTORY,
            "switch_epochs": [],
            "best_scores": [],
            "current_scores": [],
            "best_mean_scores": [],
            "best_mean_score_improved_this_epoch": 0,
            "n_accuracies": [],
            "p_accuracies": [],
            "watch_weights": [],
        }
        self.member_var_types = {
            "mode": "string",
            "step_status": "int",
            "num_epochs_run": "int",
            "epoch_last_improved": "int",
            "switch_mode": "int",
            "switch_epochs": "int array",
            "best_scores": "float array array",
            "current_scores": "float array array",
            "best_mean_scores": "float array",
            "best_mean_score_improved_this_epoch": "int",
            "n_accuracies": "float array",
            "p_accuracies": "float array",
            "watch_weights": "float array",
        }

    def add_neuron_module(self, neuron_module):
        self.neuron_module_vector.append(neuron_module)
        self.member_vars["best_scores"].append([])
        self.member_vars["current_scores"].append([])

    def apply_vx_grads(self):
        for neuron_module in self.neuron_module_vector:
            _engine().apply_vx_grads(neuron_module.dendrite_module)

    def apply_vx_zero(self):
        for neuron_module in self.neuron_module_vector:
            _engine().apply_vx_zero(neuron_module.dendrite_module)

    def queued_entries(self):
        """Entries left in every candidate's queues; a step and a zero-grad leave none."""
        return sum(
            values.queued_entries()
            for neuron_module in self.neuron_module_vector
            for values in neuron_module.dendrite_module.dendrite_values
        )

    def setup_optimizer(self, model, optimizer_class, **kwargs):
        """A new optimizer over the model, set up for the current mode; needed after every switch.

        The recipe is kept: `end_epoch` builds the next optimizer with it after a switch.
        """
        self._optimizer_recipe = (model, optimizer_class, kwargs)
        optimizer = optimizer_class(model.parameters(), **kwargs)
        _tracker_hooks().setup_optimizer_vx(optimizer)
        return optimizer

    def start_epoch(self):
        for neuron_module in self.neuron_module_vector:
            for values in neuron_module.dendrite_module.dendrite_values:
                values.start_epoch()

    def end_epoch(self):
        """Record scores, decide improvement, switch modes when due.

        After a switch the optimizer in use trains the old mode's parameters only (and
        misses parameters the switch created), so the result is then a new optimizer set
        up for the new mode with the last `setup_optimizer` recipe (True when there is
        none: the caller builds its own); otherwise False.
        """
        hooks = _tracker_hooks()
        hooks.update_vx_scores(self)
        hooks.check_best_mvn_score_improvement()
        switching = bool(hooks.history_switch(self))
        if not switching:
            switch_epochs = self.member_vars["switch_epochs"]
            phase_start = switch_epochs[-1] if switch_epochs else -1
            epochs_in_phase = self.member_vars["num_epochs_run"] - phase_start
            if self.member_vars["mode"] == "n":
                switching = epochs_in_phase >= mc.get_n_epochs_to_switch()
            else:
                switching = bool(hooks.check_cap_switch(self, epochs_in_phase))
        if switching:
            self.switch_mode()
        self.member_vars["num_epochs_run"] += 1
        if not switching or self._optimizer_recipe is None:
            return switching
        model, optimizer_class, kwargs = self._optimizer_recipe
        return self.setup_optimizer(model, optimizer_class, **kwargs)

    def switch_mode(self):
        """n to p: candidates start a new phase. p to n: each best candidate becomes a dendrite."""
        self.member_vars["switch_epochs"].append(self.member_vars["num_epochs_run"])
        self.member_vars["epoch_last_improved"] = self.member_vars["num_epochs_run"]
        if self.member_vars["mode"] == "n":
            self.member_vars["mode"] = "p"
            for neuron_module in self.neuron_module_vector:
                neuron_module.set_mode_p()
        else:
            for neuron_module in self.neuron_module_vector:
                neuron_module.add_dendrite_from_best_candidate()
            self.member_vars["mode"] = "n"
            for neuron_module in self.neuron_module_vector:
                neuron_module.set_mode_n()


mc = MVNConfig()
mvn_tracker = MVNTracker()


def reset():
    """Fresh default configuration and tracker."""
    global mc, mvn_tracker
    mc = MVNConfig()
    mvn_tracker = MVNTracker()

// Candidate learning: running statistics, the covariance loss and its backward
// pass, the per-device queues that pair outputs with errors, and best scores.
#include <torch/extension.h>

#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace tvx::learning {

// Trains candidate dendrites by pairing each tracker's queued errors with its queued outputs and
// turning each pair into a covariance loss. The backward hook filter_backward_vx appends detached
// errors per device. apply_vx_grads drains error/output pairs in arrival order through a loss
// step; the default step is get_cc_loss, then backward, then update_running_averages. That update
// then moves the error average and picks the cumulative or the 0.99/0.01 candidate update.
// apply_vx_zero trims what is left in the queues, and check_new_best_score folds correlations into
// per-neuron best scores. Calls made through kSelf.call look up the function by name on the Python
// module each time.
constexpr tvx::ModuleRef kSelf{"tavrix.modules_tvx"};

// Moving-average weights. The error average takes the literal 0.01 for the new
// value; the candidate averages take 1 - 0.99 as evaluated in double precision.
constexpr double kKeep = 0.99;
constexpr double kErrorNew = 0.01;
constexpr double kCandidateNew = 1.0 - kKeep;

// ---------------------------------------------------------------------------
// Small helpers

// Python's `pattern % arg`.
py::object percent(const char* pattern, py::handle arg) { return py::str(pattern).attr("__mod__")(arg); }

// Casts the named attribute to a tensor; a non-tensor attribute raises a cast error.
at::Tensor field(py::handle values, const char* name) { return values.attr(name).cast<at::Tensor>(); }

// The tracker's storage shape, `dendrite_storage_shape.tolist()`.
std::vector<int64_t> storage_shape(py::handle values) {
  // Moving to CPU as int64 and flattening makes the raw pointer walk below valid for any device,
  // dtype or layout; a shape tensor [1, 8, 1] gives {1, 8, 1}.
  at::Tensor shape = field(values, "dendrite_storage_shape").to(at::kCPU, at::kLong).contiguous().reshape({-1});
  const int64_t* first = shape.data_ptr<int64_t>();
  return std::vector<int64_t>(first, first + shape.numel());
}

std::vector<int64_t> axes(py::handle list) { return list.cast<std::vector<int64_t>>(); }

// 0 for the CPU, else the device's own index (None for a device without one,
// which no queue accepts).
py::object device_index_of(const at::Tensor& t) {
  const c10::Device device = t.device();
  if (device.is_cpu()) {
    return py::int_(0);
  }
  return device.has_index() ? py::object(py::int_(device.index())) : py::object(py::none());
}

// The tracker's `device`; None when it was never set.
py::object queue_device(py::handle values) { return py::getattr(values, "device", py::none()); }

// Indexes the named per-device container with the device key; a missing key raises whatever Python
// raises for that container.
py::object queue(py::handle values, const char* name, py::handle device) { return values.attr(name)[device]; }

// Deletes index 0 in place through the C API; a nonzero return means a Python error is pending,
// and it is rethrown. On an empty list this raises IndexError.
void drop_first(py::handle list) {
  if (PySequence_DelItem(list.ptr(), 0) != 0) {
    throw py::error_already_set();
  }
}

// Clears the list object in place, so every other reference to the same list also sees it empty.
void empty_list(py::handle list) {
  if (PySequence_DelSlice(list.ptr(), 0, PY_SSIZE_T_MAX) != 0) {
    throw py::error_already_set();
  }
}

// `a, b, ... = seq` with Python's own messages on a length mismatch.
py::tuple unpack(py::handle seq, size_t n) {
  // Any iterable is materialised as a tuple first; a 2-item sequence with n = 3 gives "not enough
  // values to unpack (expected 3, got 2)".
  py::tuple items(py::reinterpret_borrow<py::object>(seq));
  if (items.size() < n) {
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  }
  if (items.size() > n) {
    throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  return items;
}

// ---------------------------------------------------------------------------
// Running averages

void update_running_averages(const at::Tensor& new_neuron_error, const at::Tensor& dendrite_outs, py::object loss,
                             py::object values, py::object math_tuple, py::object full_mult,
                             py::object covariance) {
  // Error average: stored * 0.99 + sum(error over math axes) * 0.01 / full_mult, reshaped to the
  // storage shape and written in place. Stored 2.0, sum 10, full_mult 5 gives 1.98 + 0.02 = 2.0.
  tvx::catch_ordinary(
      [&] {
        {
          at::NoGradGuard no_grad;
          at::Tensor stored = field(values, "normal_pass_average_d");
          at::Tensor kept = stored * kKeep;
          at::Tensor summed = new_neuron_error.detach().sum(axes(math_tuple));
          // An int full_mult stays an integer Scalar and anything else is read as a double, so a
          // Python float is never truncated.
          at::Scalar divisor = py::isinstance<py::int_>(full_mult) ? at::Scalar(full_mult.cast<int64_t>())
                                                                   : at::Scalar(full_mult.cast<double>());
          // view needs the summed element count to equal the storage shape's product; a mismatch
          // throws into the handler below.
          at::Tensor batch = (summed * kErrorNew / divisor).view(storage_shape(values));
          stored.copy_(kept + batch);
        }
        if (tvx::setting_flag(kSelf, "dpp_verbose")) {
          tvx::say("no error with");
          tvx::say(py::cast(new_neuron_error).attr("shape"));
          tvx::say(values.attr("this_node_index"));
          tvx::say(math_tuple);
          tvx::say(full_mult);
        }
      },
      [&](py::object exc) {
        tvx::say(exc);
        tvx::say(percent("Error with type shape in %s", values.attr("layer_name")));
        tvx::say(py::cast(new_neuron_error).attr("shape"));
        tvx::say(values.attr("this_node_index"));
        tvx::say(math_tuple);
        tvx::say(full_mult);
        tvx::halt();
        // A run that cannot keep its error statistics has failed.
        tvx::end_process(1);
      });

  // Copies the freshly updated average in place, so get_cc_loss's running-average branch sees this
  // batch's value.
  if (tvx::setting_flag(kSelf, "learn_dendrites_live")) {
    {
      at::NoGradGuard no_grad;
      field(values, "parents_average_d_vector").copy_(field(values, "normal_pass_average_d").detach());
    }
    values.attr("parents_average_d_vector").attr("requires_grad") = false;
  }

  // Chooses the update by batch count: with initial_correlation_batches at 10, a count of 3 takes
  // the cumulative update and a count of 10 the moving one.
  const double count = field(values, "initialized").item<double>();
  const char* update = count < tvx::setting_float(kSelf, "initial_correlation_batches")
                           ? "update_saved_values_averages_initial"
                           : "update_saved_values_averages";
  // Both shown update functions ignore the loss and error arguments; they are passed to match the
  // shared signature.
  kSelf.call(update, values, dendrite_outs, covariance, loss, new_neuron_error, math_tuple);
}

// The batch figures of the candidate updates: mean output, covariance and
// Pearson correlation, detached, in the storage shape. They only ever enter
// arithmetic, never a field, so they need no storage of their own.
struct BatchFigures {
  at::Tensor average;
  at::Tensor covariance;
  at::Tensor pearson;
};

// Mean output over the math axes plus the covariance and current_batch_pearson, all viewed to the
// storage shape.
BatchFigures batch_figures(py::handle values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
                           py::handle math_tuple) {
  const std::vector<int64_t> shape = storage_shape(values);
  return {dendrite_outs.detach().mean(axes(math_tuple)).view(shape), covariance.detach().view(shape),
          field(values, "current_batch_pearson").detach().view(shape)};
}

void update_saved_values_averages_initial(py::object saved_values, const at::Tensor& dendrite_outs,
                                          const at::Tensor& covariance, py::object /*loss*/,
                                          py::object /*last_parent_d*/, py::object math_tuple) {
  at::NoGradGuard no_grad;
  const BatchFigures batch = batch_figures(saved_values, dendrite_outs, covariance, math_tuple);
  at::Tensor initialized = field(saved_values, "initialized");
  // n shares storage with initialized, so the increment must stay last or the later averages would
  // divide by the wrong count.
  const at::Tensor n = initialized.detach();
  auto cumulative = [&](const char* name, const at::Tensor& figure) {
    at::Tensor stored = field(saved_values, name);
    stored.copy_((stored * n + figure) / (n + 1.0));
  };
  cumulative("prev_dendrite_candidate_average", batch.average);
  cumulative("prev_dendrite_candidate_correlation", batch.covariance);
  cumulative("prev_dendrite_candidate_pearson", batch.pearson);
  for (const char* name : {"best_score", "previous_best_score", "best_pearson_correlation"}) {
    at::Tensor best = field(saved_values, name);
    best.copy_(best.detach() * 0);
  }
  field(saved_values, "running_scalar").fill_(1.0);
  initialized.copy_(initialized.detach() + 1.0);
}

// Steady-state update: each stored figure becomes old * 0.99 + batch * (1 - 0.99).
void update_saved_values_averages(py::object saved_values, const at::Tensor& dendrite_outs,
                                  const at::Tensor& covariance, py::object /*loss*/, py::object /*last_parent_d*/,
                                  py::object math_tuple) {
  at::NoGradGuard no_grad;
  const BatchFigures batch = batch_figures(saved_values, dendrite_outs, covariance, math_tuple);
  auto moved = [&](const char* name, const at::Tensor& figure) {
    return field(saved_values, name).detach() * kKeep + figure * kCandidateNew;
  };
  field(saved_values, "prev_dendrite_candidate_average")
      .copy_(moved("prev_dendrite_candidate_average", batch.average));
  // The scores take fresh storage: views handed out earlier keep the old values.
  auto replaced = [&](const char* name, const at::Tensor& figure) {
    // moved reads the old value before set_data swaps storage, so each new score is built from the
    // previous one.
    field(saved_values, name).set_data(moved(name, figure));
  };
  replaced("prev_dendrite_candidate_correlation", batch.covariance);
  replaced("prev_dendrite_candidate_pearson", batch.pearson);
}

// ---------------------------------------------------------------------------
// Candidate loss and its backward pass

at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error, const at::Tensor& average_error,
                           const at::Tensor& output) {
  // Per-element loss; the gradient with respect to output is -sign(cov) * (error - average).
  // Output 2, cov -0.3, error 0.5, average 0.2 gives -2 * -1 * 0.3 = 0.6.
  return -output * current_cov.sign() * (error - average_error);
}

// Only reports an empty output queue and calls halt; it raises nothing itself.
void check_dendrite_outs(py::object values, py::object device_index) {
  if (py::len(queue(values, "dendrite_outs", device_index)) == 0) {
    tvx::say(percent("Dendrite does not have output Value for layer %s", values.attr("layer_name")));
    tvx::say("This can be caused by your model being in eval mode when you call loss.backwards()");
    tvx::halt();
  }
}

py::tuple get_cc_loss(py::object dendrite_values) {
  py::object values = dendrite_values;
  // Read with attr, so a tracker whose device was never set raises AttributeError here, unlike
  // queue_device.
  py::object device_index = values.attr("device");
  at::Tensor parent_d;
  at::Tensor output;
  py::tuple helpers;
  {
    at::NoGradGuard no_grad;
    kSelf.call("check_dendrite_outs", values, device_index);
    // Takes the oldest error for the device, detached and cloned, so the loss treats it as a
    // constant.
    parent_d = queue(values, "current_parent_d", device_index)[py::int_(0)].cast<at::Tensor>().detach().clone();
    // The queued output itself: the loss's only way into the candidate's graph.
    output = queue(values, "dendrite_outs", device_index)[py::int_(0)].cast<at::Tensor>();
    // get_tuples_and_mult must yield exactly three items: math axes, view shape and the
    // multiplier.
    helpers = unpack(kSelf.call("get_tuples_and_mult", parent_d, values), 3);
  }
  py::object math_tuple = helpers[0];
  py::object view_tuple = helpers[1];
  py::object full_mult = helpers[2];
  const std::vector<int64_t> view = axes(view_tuple);

  py::object element_loss;
  if (tvx::setting_flag(kSelf, "running_average_vx")) {
    element_loss = kSelf.call("covariance_loss", field(values, "prev_dendrite_candidate_correlation").view(view),
                              parent_d, field(values, "parents_average_d_vector").view(view), output);
  } else {
    at::Tensor average_parent_d;
    {
      at::NoGradGuard no_grad;
      // Computed under no_grad, so the batch mean enters the loss as a constant.
      average_parent_d = parent_d.mean(axes(math_tuple));
    }
    const at::Tensor current_cov =
        kSelf.call("get_current_covariance", output, parent_d, math_tuple, view_tuple, "values"_a = values)
            .cast<at::Tensor>();
    element_loss =
        kSelf.call("covariance_loss", current_cov.view(view), parent_d, average_parent_d.view(view), output);
  }
  const at::Tensor loss = element_loss.cast<at::Tensor>();

  py::tuple update_data;
  {
    at::NoGradGuard no_grad;
    // Detached clones keep the update data from holding the forward graph after backward. The
    // tuple order (error, output, loss, tracker, math_tuple, full_mult, view_tuple) is the one
    // calculate_and_backwards_dendrite_loss unpacks.
    update_data = py::make_tuple(parent_d.detach().clone(), output.detach().clone(), loss.detach().clone(), values,
                                 math_tuple, full_mult, view_tuple);
  }
  // The per-element loss is summed to a scalar so backward needs no gradient argument.
  return py::make_tuple(loss.sum(), update_data);
}

void calculate_and_backwards_dendrite_loss(py::object values) {
  const py::tuple result = unpack(kSelf.call("get_cc_loss", values), 2);
  const at::Tensor loss = result[0].cast<at::Tensor>();
  {
    // Releasing the GIL lets autograd's threads take it for any Python code they run during
    // backward.
    py::gil_scoped_release no_gil;
    torch::autograd::backward({loss});
  }

  // Positions follow get_cc_loss's tuple; a different length raises the unpack message.
  const py::tuple update_data = unpack(result[1], 7);
  py::object new_neuron_error = update_data[0];
  py::object output = update_data[1];
  py::object tracker = update_data[3];
  py::object math_tuple = update_data[4];
  py::object covariance;
  {
    at::NoGradGuard no_grad;
    // Covariance is recomputed from the detached clones, so the statistics update builds no graph.
    covariance = kSelf.call("get_current_covariance", output, new_neuron_error, math_tuple, update_data[6],
                            "values"_a = tracker);
  }
  {
    at::NoGradGuard no_grad;
    kSelf.call("update_running_averages", new_neuron_error, output, update_data[2], tracker, math_tuple,
               update_data[5], covariance);
  }
}

// ---------------------------------------------------------------------------
// Per-device queues

void filter_backward_vx(const at::Tensor& val, py::object values) {
  {
    // Only in mode "p", and only with dendrite_learn_mode set, is the error appended to every
    // candidate tracker's queue for the device it arrived on.
    at::NoGradGuard no_grad;
    if (py::object(tvx::member_vars(kSelf)["mode"]).equal(py::str("p"))) {
      const long long candidates = tvx::setting_int(kSelf, "global_candidates");
      for (long long i = 0; i < candidates; ++i) {
        py::object tracker = values[py::int_(i)];
        // The same index for every tracker, since val does not change within the loop.
        py::object device_index = device_index_of(val);
        if (tvx::setting_flag(kSelf, "debugging_memory_leak") &&
            py::len(queue(tracker, "current_parent_d", device_index)) != 0) {
          tvx::say(percent(
              "%s called backward but didn't clear the previous error.\n"
              "This can cause a memory leak.\n"
              "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
              "You may need to reduce the total batches in gradient accumulation if this is intentional.\n",
              tracker.attr("layer_name")));
          tvx::say("Dendrite outs and neuron errors are currently stacked (" +
                   std::to_string(py::len(queue(tracker, "dendrite_outs", py::int_(0)))) + "/" +
                   std::to_string(py::len(queue(tracker, "current_parent_d", py::int_(0)))) + ") times");
        }
        if (tvx::setting_flag(kSelf, "dendrite_learn_mode")) {
          if (tvx::setting_flag(kSelf, "extra_verbose")) {
            tvx::say(percent("%s appending parent d and setting device", tracker.attr("layer_name")));
          }
          queue(tracker, "current_parent_d", device_index).attr("append")(val.detach());
          // The last device seen is what drain and prune later use to pick queues.
          tracker.attr("device") = device_index;
        }
      }
    }
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    // Runs for every mode and reads tracker 0, so values must hold at least one tracker.
    tvx::say(percent("%s completing backward", values[py::int_(0)].attr("layer_name")));
  }
}

// Every candidate's tracker is served, each at its own device: the forward
// pass and the backward hook queue for all of them, and an unserved queue would
// hold a forward graph per batch for good.
template <typename PerTracker>
void for_each_candidate(py::handle dendrite_module, PerTracker&& per_tracker) {
  // The count comes from settings each call; more candidates than trackers raises IndexError from
  // Python.
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  py::object trackers = dendrite_module.attr("dendrite_values");
  for (long long i = 0; i < candidates; ++i) {
    per_tracker(py::object(trackers[py::int_(i)]));
  }
}

// Consumes error/output pairs oldest first until either queue runs out: 3 errors and 2 outputs
// give two loss steps and leave one error for prune.
void drain(py::object values, py::handle loss_step) {
  auto layer_name = [&] { return values.attr("layer_name"); };
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say(percent("calling apply vx grads for %s", layer_name()));
    const py::object device = queue_device(values);
    if (!device.is_none()) {
      tvx::say("with " + std::to_string(py::len(queue(values, "current_parent_d", device))) + "/" +
               std::to_string(py::len(queue(values, "dendrite_outs", device))) + " tensors");
    }
  }
  if (queue_device(values).is_none()) {
    tvx::say(percent("skipping vx batch for %s", layer_name()));
    return;
  }
  // Looks up the device and list anew on each test, not once per drain.
  auto queued = [&](const char* name) { return queue(values, name, values.attr("device")); };
  while (py::len(queued("current_parent_d")) != 0 && py::len(queued("dendrite_outs")) != 0) {
    // The step reads index 0 of both queues, and the drops come after it, so a step that raises
    // leaves its pair queued.
    loss_step(values);
    if (tvx::setting_flag(kSelf, "extra_verbose")) {
      tvx::say(percent("%s applied grads and clearing first tensor", layer_name()));
      tvx::say(percent("with %d tensors", py::int_(py::len(queued("current_parent_d")))));
    }
    drop_first(queued("current_parent_d"));
    drop_first(queued("dendrite_outs"));
  }
}

// Uses dendrite_loss_fn when set, else the built-in loss-and-backward step.
void apply_vx_grads(py::object self) {
  // Chosen once per call: a hook assigned meanwhile serves the next step.
  py::object loss_step = kSelf.attr("dendrite_loss_fn");
  if (loss_step.is_none()) {
    loss_step = kSelf.attr("calculate_and_backwards_dendrite_loss");
  }
  for_each_candidate(self, [&](py::object values) { drain(values, loss_step); });
}

// Trims leftovers: equal nonzero counts clear both queues. More outputs than errors clears the
// errors and keeps only the newest output. No errors, or more errors than outputs, leaves both
// untouched.
void prune(py::object values) {
  const py::object device = queue_device(values);
  if (device.is_none()) {
    return;
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say("clearing out values in zero_grad");
  }
  py::object errors = queue(values, "current_parent_d", device);
  py::object outputs = queue(values, "dendrite_outs", device);
  const size_t error_count = py::len(errors);
  const size_t output_count = py::len(outputs);
  std::string cleared;
  // cleared records one '1' per dropped error and one '2' per dropped output; 3 errors with 4
  // outputs gives "111222".
  if (error_count > 0 && error_count == output_count) {
    cleared.append(error_count, '1');
    empty_list(errors);
    cleared.append(output_count, '2');
    empty_list(outputs);
  } else if (error_count > 0 && error_count < output_count) {
    cleared.append(error_count, '1');
    empty_list(errors);
    // The newest output may still meet its error on the coming backward pass.
    py::object newest = outputs[py::int_(-1)];
    empty_list(outputs);
    outputs.attr("append")(newest);
    cleared.append(output_count - 1, '2');
    if (tvx::setting_flag(kSelf, "verbose")) {
      tvx::say(percent("%s retaining::dendrite_outs", values.attr("layer_name")));
    }
  }
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say(py::str(values.attr("layer_name")).cast<std::string>() + " cleared:: " + cleared);
    tvx::say("dendrite_outs and current_parent_d lenghts are now: " +
             std::to_string(py::len(queue(values, "dendrite_outs", device))) + "/" +
             std::to_string(py::len(queue(values, "current_parent_d", device))));
  }
}

void apply_vx_zero(py::object self) { for_each_candidate(self, prune); }

// ---------------------------------------------------------------------------
// Best scores

py::tuple new_best(py::object saved_values) {
  // Elementwise max of the stored best and |correlation|. Best 0.4 against current -0.5 yields
  // value 0.5 with index 1.
  const at::Tensor current = field(saved_values, "prev_dendrite_candidate_correlation").detach().clone().abs();
  const at::Tensor both = at::cat({field(saved_values, "best_score").unsqueeze(0), current.unsqueeze(0)}, 0);
  // On a tie the stored best (index 0) wins.
  auto [values, indices] = both.max(0);
  return py::make_tuple(values, indices);
}

at::Tensor passes_both_margins(const at::Tensor& new_score, const at::Tensor& old_score) {
  // With thresholds 0.1 and 0.01, new 0.5 beats old 0.44 (0.45 and 0.49 both exceed it) but not
  // old 0.46 (0.45 fails).
  const at::Tensor percentage_check =
      new_score * (1.0 - tvx::setting_float(kSelf, "mvn_improvement_threshold")) > old_score;
  const at::Tensor raw_check = (new_score - tvx::setting_float(kSelf, "mvn_improvement_threshold_raw")) > old_score;
  return percentage_check & raw_check;
}

py::object dendrite_score_beats_current_best(const at::Tensor& new_score, const at::Tensor& old_score) {
  try {
    // Left on the device: the caller's truth test is the only wait.
    return tvx::as_python_errors([&] { return py::cast(passes_both_margins(new_score, old_score).any()); });
  } catch (py::error_already_set& e) {
    // Only a RuntimeError whose text from lowered_text contains "timeout" or "launch" falls
    // through to the CPU retry; any other error is rethrown.
    if (!e.matches(PyExc_RuntimeError)) {
      throw;
    }
    const std::string text = tvx::lowered_text(e.value());
    if (text.find("timeout") == std::string::npos && text.find("launch") == std::string::npos) {
      throw;
    }
  }
  tvx::say(
      "Warning: GPU timeout detected in dendrite_score_beats_current_best, falling back to CPU-synchronized "
      "check");
  return py::bool_(passes_both_margins(new_score, old_score).cpu().any().item<bool>());
}

void check_new_best_score(py::object saved_values) {
  // Folds the current correlation into best_score. The rest runs only if the result beats
  // previous_best_score by both margins, or if initialized is zero.
  const py::tuple best = unpack(kSelf.call("new_best", saved_values), 2);
  const at::Tensor new_best_score = best[0].cast<at::Tensor>();
  const at::Tensor best_indices = best[1].cast<at::Tensor>();
  at::Tensor best_score = field(saved_values, "best_score");
  at::Tensor previous_best_score = field(saved_values, "previous_best_score");

  // Compared before best_score is overwritten; the 0/1 indices count, per neuron, the batches
  // where the current score won.
  if ((new_best_score > best_score).any().item<bool>()) {
    field(saved_values, "nodes_improved_any").add_(best_indices);
  }
  best_score.copy_(new_best_score);

  const py::object beat_best = kSelf.call("dendrite_score_beats_current_best", best_score, previous_best_score);
  if (!tvx::truthy(beat_best) && field(saved_values, "initialized").item<double>() != 0) {
    return;
  }

  // select returns a view, so the copy at the end sets the field itself; the log prints only while
  // the mark is zero.
  at::Tensor mark = field(saved_values, "best_score_improved_this_epoch").select(0, 0);
  if (mark.item<double>() == 0 && tvx::setting_flag(kSelf, "verbose")) {
    const at::Tensor change = (best_score - previous_best_score).abs().flatten();
    // The neuron with the largest absolute change is the one printed.
    const int64_t neuron = change.argmax().item<int64_t>();
    auto at_neuron = [&](const at::Tensor& t) {
      return percent("%.16f", py::float_(t.flatten()[neuron].item<double>()));
    };
    tvx::say(py::str("Score from {} to {} for {} with initialized {}")
                 .format(at_neuron(previous_best_score), at_neuron(best_score), saved_values.attr("layer_name"),
                         py::int_(py::float_(field(saved_values, "initialized").item<double>()))));
  }
  mark.copy_(at::scalar_tensor(1, at::kLong));
  at::Tensor indexes_of_best = field(saved_values, "indexes_of_best");
  indexes_of_best.copy_(best_indices);
  field(saved_values, "nodes_best_improved_this_epoch").add_(indexes_of_best);
  // An elementwise max, so previous_best_score never falls here.
  previous_best_score.copy_(at::max(best_score, previous_best_score).detach());
  at::Tensor best_pearson = field(saved_values, "best_pearson_correlation");
  best_pearson.copy_(at::max(best_pearson, field(saved_values, "prev_dendrite_candidate_pearson").abs()).detach());
}

}  // namespace tvx::learning

// Registers each function under the name kSelf.call uses, so these bindings are what those by-name
// calls find.
void tvx_register_learning(py::module_& m) {
  using namespace tvx::learning;
  m.def("update_running_averages", &update_running_averages, py::arg("new_neuron_error"), py::arg("dendrite_outs"),
        py::arg("loss"), py::arg("values"), py::arg("math_tuple"), py::arg("full_mult"), py::arg("covariance"));
  m.def("update_saved_values_averages_initial", &update_saved_values_averages_initial, py::arg("saved_values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"), py::arg("last_parent_d"),
        py::arg("math_tuple"));
  m.def("update_saved_values_averages", &update_saved_values_averages, py::arg("saved_values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"), py::arg("last_parent_d"),
        py::arg("math_tuple"));
  m.def("covariance_loss", &covariance_loss, py::arg("current_cov"), py::arg("error"), py::arg("average_error"),
        py::arg("output"));
  m.def("check_dendrite_outs", &check_dendrite_outs, py::arg("values"), py::arg("device_index"));
  m.def("get_cc_loss", &get_cc_loss, py::arg("dendrite_values"));
  m.def("calculate_and_backwards_dendrite_loss", &calculate_and_backwards_dendrite_loss, py::arg("values"));
  m.def("filter_backward_vx", &filter_backward_vx, py::arg("val"), py::arg("values"));
  m.def("apply_vx_grads", &apply_vx_grads, py::arg("self"));
  m.def("apply_vx_zero", &apply_vx_zero, py::arg("self"));
  m.def("new_best", &new_best, py::arg("saved_values"));
  m.def("dendrite_score_beats_current_best", &dendrite_score_beats_current_best, py::arg("new_score"),
        py::arg("old_score"));
  m.def("check_new_best_score", &check_new_best_score, py::arg("saved_values"));
}

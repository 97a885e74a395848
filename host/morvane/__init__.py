"""morvane: a small training host that wraps layers into neuron modules and drives tavrix.

Modules: `globals_morvane` (configuration `mc` and tracker `mvn_tracker`),
`modules_morvane` (neuron, dendrite and value-tracker modules, wrapping) and
`utils_morvane` (copies, checkpoints).
"""

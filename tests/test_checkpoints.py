"""Checkpoint files: where and when they are written, their three formats, and loading them back."""

import errno
import itertools
import json
import os
import pickle
import re
import select
import shutil
import signal
import stat
import struct
import tempfile
import warnings
import zipfile

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file
from torch import nn

from grown_networks import module_types, redrawn
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from morvane import utils_morvane as UMV
from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV
from tavrix import utils_tvx as UTX

FALLBACK_LINE = "Detected shared-memory tensors while saving _mvn checkpoint; falling back to weight-tying-aware save."
IGNORE_ALL = ("ignore", None, Warning, None, 0)


@pytest.fixture(autouse=True)
def no_rank(monkeypatch):
    monkeypatch.delenv("RANK", raising=False)


def wrapped(model):
    """A network as the host hands it over: wrapped (here with no tracked layer) and carrying `tracker_string`."""
    GMV.mc.set_modules_to_track([])
    return MMV.convert_network(model)


@pytest.fixture
def net():
    torch.manual_seed(0)
    return wrapped(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)))


def other(reference):
    """A network of the same shape as `reference` whose every weight differs."""
    torch.manual_seed(1)
    target = wrapped(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)))
    for mine, theirs in zip(target.parameters(), reference.parameters()):
        assert not torch.equal(mine, theirs)
    return target


class Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.encode = nn.Linear(4, 4, bias=False)
        self.decode = nn.Linear(4, 4, bias=False)
        self.decode.weight = self.encode.weight


def formats(safe, tying):
    GMV.mc.set_using_safe_tensors(safe)
    GMV.mc.set_weight_tying_experimental(tying)


# Each way a checkpoint is written: the host settings, and whether tied weights
# make safetensors refuse, so that the save falls back to the host's writer.
ROUTES = {
    "safetensors": (True, False, False),
    "torch": (False, False, False),
    "weight tying": (True, True, False),
    "shared-memory fall-back": (True, False, True),
}

# The writer each route hands the checkpoint's path to: (owner, attribute).
WRITERS = {
    "safetensors": (UTX, "save_file"),
    "torch": (torch, "save"),
    "weight tying": (UMV, "save_model_with_weight_tying"),
    "shared-memory fall-back": (UMV, "save_model_with_weight_tying"),
}


def routed(route, seed=0):
    """A network that `route` writes, with the settings that take it there."""
    safe, tying, tied = ROUTES[route]
    formats(safe, tying)
    torch.manual_seed(seed)
    return wrapped(Tied() if tied else nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)))


def files(folder):
    return sorted(os.listdir(folder))


def assert_same_weights(a, b):
    assert a.state_dict().keys() == b.state_dict().keys()
    for key, value in a.state_dict().items():
        torch.testing.assert_close(value, b.state_dict()[key], rtol=0, atol=0)


# ------------------------------------------------------------------ saving


@pytest.mark.parametrize(
    "safe, tying, content",
    [(True, False, "safetensors"), (True, True, "weight tying"), (False, False, "module"), (False, True, "module")],
)
def test_one_file_named_after_the_name_in_each_format(net, tmp_path, safe, tying, content):
    formats(safe, tying)
    folder = str(tmp_path / "checkpoints")
    assert UTX.vx_save_net(net, folder, "model") is None
    assert files(folder) == ["model_mvn.pt"]
    path = os.path.join(folder, "model_mvn.pt")
    expected = {k: v for k, v in net.state_dict().items()}
    if content == "module":
        loaded = torch.load(path, weights_only=False)
        assert type(loaded) is nn.Sequential and not hasattr(loaded, "tracker_string")
        assert_same_weights(loaded, net)
        return
    with safe_open(path, framework="pt") as f:
        metadata = f.metadata()
    if content == "safetensors":
        assert metadata is None
    else:
        assert json.loads(metadata["weight_tying"]) == {}
    torch.testing.assert_close(load_file(path), expected, rtol=0, atol=0)


def test_weight_tying_setting_is_not_read_for_the_torch_format(net, tmp_path, monkeypatch):
    formats(False, False)
    monkeypatch.setattr(GMV.mc, "get_weight_tying_experimental", lambda: pytest.fail("read"))
    UTX.vx_save_net(net, str(tmp_path), "model")
    assert files(tmp_path) == ["model_mvn.pt"]


@pytest.mark.parametrize("rank", [None, "0", " 0", "+0"])
def test_rank_absent_or_zero_writes(net, tmp_path, monkeypatch, rank):
    if rank is not None:
        monkeypatch.setenv("RANK", rank)
    UTX.vx_save_net(net, str(tmp_path / "out"), "model")
    assert files(tmp_path / "out") == ["model_mvn.pt"]


@pytest.mark.parametrize("rank", ["1", "3"])
def test_other_ranks_copy_create_and_write_nothing(net, tmp_path, monkeypatch, compaction, rank):
    monkeypatch.setenv("RANK", rank)
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda net: pytest.fail("copied"))
    assert UTX.vx_save_net(net, str(tmp_path / "out"), "model") is None
    assert files(tmp_path) == [] and compaction == []


def test_a_rank_that_is_not_a_number_fails_before_anything(net, tmp_path, monkeypatch, compaction):
    monkeypatch.setenv("RANK", "x")
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: 'x'$"):
        UTX.vx_save_net(net, str(tmp_path / "out"), "model")
    assert files(tmp_path) == [] and compaction == []


def test_steps_run_on_copies_in_order_and_leave_the_callers_network(net, tmp_path, monkeypatch, compaction):
    copies = []
    deep_copy = UMV.deep_copy_mvn

    def recording_copy(source):
        copies.append((source, deep_copy(source)))
        return copies[-1][1]

    monkeypatch.setattr(UMV, "deep_copy_mvn", recording_copy)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    UTX.vx_save_net(net, str(tmp_path), "model")
    (first_source, first), (second_source, second) = copies
    assert first_source is net and second_source is first
    assert compaction == [("blockwise_network", first), ("refresh_net", second)]
    assert hasattr(net, "tracker_string") and hasattr(first, "tracker_string")
    assert not hasattr(second, "tracker_string")
    torch.testing.assert_close(net.state_dict(), before, rtol=0, atol=0)


def test_the_refreshed_network_is_the_one_written(net, tmp_path, monkeypatch):
    replacement = wrapped(nn.Sequential(nn.Linear(1, 1)))
    monkeypatch.setattr(BR, "refresh_net", lambda net: replacement)
    UTX.vx_save_net(net, str(tmp_path), "model")
    assert load_file(str(tmp_path / "model_mvn.pt")).keys() == {"0.weight", "0.bias"}
    assert hasattr(replacement, "tracker_string") is False


def test_a_network_without_tracker_string_fails_after_the_folder_is_made(tmp_path):
    with pytest.raises(AttributeError, match="tracker_string"):
        UTX.vx_save_net(nn.Linear(2, 2), str(tmp_path / "made"), "model")
    assert files(tmp_path / "made") == []


def test_non_contiguous_parameters_are_written_contiguous(tmp_path):
    model = nn.Linear(3, 4)
    model.weight = nn.Parameter(torch.randn(3, 4).t())
    net = wrapped(model)
    UTX.vx_save_net(net, str(tmp_path), "model")
    torch.testing.assert_close(load_file(str(tmp_path / "model_mvn.pt"))["weight"], net.weight.detach())
    assert not net.weight.is_contiguous()


def test_missing_parents_are_created_and_a_trailing_slash_works(net, tmp_path):
    folder = tmp_path / "a" / "b" / "c"
    UTX.vx_save_net(net, str(folder) + "/", "model")
    assert files(folder) == ["model_mvn.pt"]


def test_an_existing_folder_is_used_as_it_is(net, tmp_path):
    (tmp_path / "keep.txt").write_text("mine")
    UTX.vx_save_net(net, str(tmp_path), "model")
    assert files(tmp_path) == ["keep.txt", "model_mvn.pt"] and (tmp_path / "keep.txt").read_text() == "mine"


def test_a_folder_that_names_a_file_fails(net, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        UTX.vx_save_net(net, str(tmp_path / "file"), "model")


def test_a_folder_made_by_another_process_meanwhile_is_no_error(net, tmp_path, monkeypatch):
    # Another rank creates each folder just after this process found it missing.
    folder = str(tmp_path / "shared")
    isdir = os.path.isdir
    asked = set()

    def racing_isdir(path):
        if path in (folder, folder + "/") and path not in asked:
            asked.add(path)
            os.makedirs(folder, exist_ok=True)
            return False
        return isdir(path)

    monkeypatch.setattr(os.path, "isdir", racing_isdir)
    UTX.vx_save_net(net, folder, "model")
    assert asked == {folder, folder + "/"} and files(folder) == ["model_mvn.pt"]


def test_tied_weights_fall_back_to_the_weight_tying_save(tmp_path, capsys):
    torch.manual_seed(0)
    net = wrapped(Tied())
    UTX.vx_save_net(net, str(tmp_path), "tied")
    assert capsys.readouterr().out == FALLBACK_LINE + "\n"
    path = str(tmp_path / "tied_mvn.pt")
    with safe_open(path, framework="pt") as f:
        assert json.loads(f.metadata()["weight_tying"]) == {"decode.weight": "encode.weight"}
    assert files(tmp_path) == ["tied_mvn.pt"]
    target = wrapped(Tied())
    assert UTX.load_net(target, str(tmp_path), "tied_mvn") is target
    assert_same_weights(target, net)


@pytest.mark.parametrize(
    "error", [RuntimeError("disk on fire"), ValueError("Some tensors share memory"), OSError(28, "No space")]
)
def test_other_save_errors_propagate_without_fall_back(net, tmp_path, monkeypatch, capsys, error):
    monkeypatch.setattr(UTX, "save_file", lambda tensors, path: (_ for _ in ()).throw(error))
    monkeypatch.setattr(UMV, "save_model_with_weight_tying", lambda net, path: pytest.fail("fell back"))
    with pytest.raises(type(error)) as raised:
        UTX.vx_save_net(net, str(tmp_path), "model")
    assert raised.value is error and capsys.readouterr().out == "" and files(tmp_path) == []


def test_a_failing_fall_back_propagates(tmp_path, monkeypatch):
    def refuse(net, path):
        raise OSError("read-only")

    monkeypatch.setattr(UMV, "save_model_with_weight_tying", refuse)
    with pytest.raises(OSError, match="read-only"):
        UTX.vx_save_net(wrapped(Tied()), str(tmp_path), "tied")


@pytest.mark.parametrize("route", ["weight tying", "shared-memory fall-back"])
def test_the_weight_tying_writer_writes_a_temporary_file_that_is_settled_before_it_replaces_the_checkpoint(
    tmp_path, monkeypatch, route
):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    if os.geteuid() == 0:
        os.chown(path, 4321, 8765)
    os.chmod(path, 0o640)
    kept = os.stat(path)
    previous = path.read_bytes()
    write, replace = UMV.save_model_with_weight_tying, os.replace
    events = []

    def writing(net, temporary):
        write(net, temporary)
        events.append(("written", temporary, path.read_bytes() == previous, stat.S_IMODE(os.stat(path).st_mode)))

    def replacing(source, destination):
        settled = os.stat(source)
        events.append(("replaced", source, destination, stat.S_IMODE(settled.st_mode), settled.st_uid, settled.st_gid))
        replace(source, destination)

    monkeypatch.setattr(UMV, "save_model_with_weight_tying", writing)
    monkeypatch.setattr(os, "replace", replacing)
    UTX.vx_save_net(routed(route, seed=1), str(tmp_path), "model")
    (_, temporary, untouched, mode_meanwhile), replaced = events
    workspace, written_as = os.path.split(temporary)
    assert os.path.dirname(workspace) == str(tmp_path) and written_as == "model_mvn.pt"
    assert untouched and mode_meanwhile == 0o640
    assert replaced == ("replaced", temporary, str(path), 0o640, kept.st_uid, kept.st_gid)
    assert files(tmp_path) == ["model_mvn.pt"] and path.read_bytes() != previous


HOST_WRITER = UMV.save_model_with_weight_tying


def writes_elsewhere(net, path):
    HOST_WRITER(net, os.path.join(os.path.dirname(path), "elsewhere.pt"))


def writes_a_folder(net, path):
    os.mkdir(path)
    HOST_WRITER(net, os.path.join(path, "inside.pt"))


# Host writers that leave no checkpoint file where they were told to write it.
STRAY_WRITERS = {"nothing": lambda net, path: None, "another name": writes_elsewhere, "a folder": writes_a_folder}


@pytest.mark.parametrize("previous", [None, b"previous"], ids=["new", "saved over"])
@pytest.mark.parametrize("writer", list(STRAY_WRITERS))
def test_a_weight_tying_writer_that_leaves_no_checkpoint_fails_naming_it_and_keeps_the_old_one(
    net, tmp_path, monkeypatch, previous, writer
):
    formats(True, True)
    path = tmp_path / "model_mvn.pt"
    if previous is not None:
        path.write_bytes(previous)
    monkeypatch.setattr(UMV, "save_model_with_weight_tying", STRAY_WRITERS[writer])
    with pytest.raises(FileNotFoundError) as raised:
        UTX.vx_save_net(net, str(tmp_path), "model")
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(path))
    assert files(tmp_path) == ([] if previous is None else ["model_mvn.pt"])
    assert previous is None or path.read_bytes() == previous


# ----------------------------------------------------------- atomic write


def interrupted_writer(error):
    def write(_, path):
        with open(path, "wb") as f:
            f.write(b"half a checkpoint")
        raise error

    return write


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), KeyboardInterrupt()])
def test_an_interrupted_save_leaves_the_previous_checkpoint(tmp_path, monkeypatch, route, error):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    os.chmod(path, 0o640)
    previous = path.read_bytes()
    monkeypatch.setattr(*WRITERS[route], interrupted_writer(error))
    with pytest.raises(type(error)):
        UTX.vx_save_net(routed(route, seed=1), str(tmp_path), "model")
    assert files(tmp_path) == ["model_mvn.pt"]
    assert path.read_bytes() == previous and stat.S_IMODE(os.stat(path).st_mode) == 0o640


@pytest.mark.parametrize("linked", [False, True])
def test_the_file_is_written_and_synced_in_a_temporary_folder_beside_the_target_then_renamed(
    net, tmp_path, monkeypatch, linked
):
    target = tmp_path / "model_mvn.pt"
    folder = tmp_path
    if linked:
        folder = tmp_path / "out"
        folder.mkdir()
        (folder / "model_mvn.pt").symlink_to(target)
    events = []
    fsync, replace = os.fsync, os.replace

    def write(tensors, path):
        events.append(("write", path))
        with open(path, "wb") as f:
            f.write(b"content as written")

    def recording_fsync(fd):
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        fsync(fd)

    def recording_replace(source, destination):
        events.append(("replace", source, destination))
        replace(source, destination)

    monkeypatch.setattr(UTX, "save_file", write)
    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(os, "replace", recording_replace)
    UTX.vx_save_net(net, str(folder), "model")
    (_, temporary), synced, renamed, folder_synced = events
    workspace, written_as = os.path.split(temporary)
    assert os.path.dirname(workspace) == str(tmp_path) and written_as == "model_mvn.pt"
    assert re.fullmatch(r"\.model_mvn\.pt\.[0-9a-f]{16}\.tmp", os.path.basename(workspace))
    assert synced == ("fsync", temporary) and renamed == ("replace", temporary, str(target))
    assert folder_synced == ("fsync", str(tmp_path))
    assert files(tmp_path) == ["model_mvn.pt", "out"][: 1 + linked]
    assert target.read_bytes() == b"content as written"


def failing_for(kind, real):
    """`os.fsync` that fails for a file or for a folder."""

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode) == (kind == "folder"):
            raise OSError(5, "Input/output error")
        return real(fd)

    return fsync


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_a_failing_sync_or_rename_keeps_the_previous_checkpoint(net, tmp_path, monkeypatch, failing):
    UTX.vx_save_net(net, str(tmp_path), "model")
    previous = (tmp_path / "model_mvn.pt").read_bytes()
    if failing == "fsync":
        monkeypatch.setattr(os, "fsync", failing_for("file", os.fsync))
    else:
        monkeypatch.setattr(os, "replace", lambda *args: (_ for _ in ()).throw(OSError(18, "Invalid cross-device link")))
    with pytest.raises(OSError):
        UTX.vx_save_net(other(net), str(tmp_path), "model")
    assert files(tmp_path) == ["model_mvn.pt"] and (tmp_path / "model_mvn.pt").read_bytes() == previous


def test_a_folder_that_cannot_be_synced_still_gets_the_checkpoint(net, tmp_path, monkeypatch):
    monkeypatch.setattr(os, "fsync", failing_for("folder", os.fsync))
    UTX.vx_save_net(net, str(tmp_path), "model")
    assert files(tmp_path) == ["model_mvn.pt"]
    assert load_file(str(tmp_path / "model_mvn.pt")).keys() == net.state_dict().keys()


# ------------------------------------------- what a direct write would leave


@pytest.mark.parametrize("safe", [True, False], ids=["safetensors", "torch"])
@pytest.mark.parametrize(
    "root, relative, name, linked, records",
    [
        ("plain", False, "model", False, "model_mvn"),
        ("plain", False, "ünïcødé", False, "archive"),
        ("dößier", False, "model", False, "archive"),
        ("dößier", True, "model", False, "model_mvn"),
        ("plain", False, "model", True, "model_mvn"),
    ],
    ids=["plain", "non-ascii name", "non-ascii folder", "relative from a non-ascii folder", "linked"],
)
def test_the_file_is_byte_for_byte_what_a_direct_write_to_the_final_path_gives(
    net, tmp_path, monkeypatch, safe, root, relative, name, linked, records
):
    # torch names the records folder inside its archive after the stem of the
    # path it is given, or "archive" when that path is not plain ASCII.
    formats(safe, False)
    (tmp_path / root / "out").mkdir(parents=True)
    (tmp_path / root / "store").mkdir()
    folder = str(tmp_path / root / "out")
    if relative:
        monkeypatch.chdir(tmp_path / root)
        folder = "out"
    if linked:
        (tmp_path / root / "out" / f"{name}_mvn.pt").symlink_to("../store/real.pt")
    owner, writer = (UTX, "save_file") if safe else (torch, "save")
    write = getattr(owner, writer)
    written = []
    monkeypatch.setattr(owner, writer, lambda obj, path: written.append(obj) or write(obj, path))
    UTX.vx_save_net(net, folder, name)
    final = f"{folder}/{name}_mvn.pt"
    assert os.path.islink(final) == linked
    with open(final, "rb") as f:
        saved = f.read()
    write(written[0], final)  # safetensors' own writer replaces a link
    with open(final, "rb") as f:
        assert saved == f.read()
    if not safe:
        with zipfile.ZipFile(final) as archive:
            assert {entry.split("/")[0] for entry in archive.namelist()} == {records}


@pytest.fixture(params=[0o022, 0o077, 0o002], ids=oct)
def umask(request):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


@pytest.mark.parametrize("route", list(ROUTES))
def test_a_new_checkpoint_gets_the_mode_a_direct_write_gives(tmp_path, umask, route):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    assert stat.S_IMODE(os.stat(tmp_path / "model_mvn.pt").st_mode) == 0o666 & ~umask
    assert files(tmp_path) == ["model_mvn.pt"]


root_only = pytest.mark.skipif(os.geteuid() != 0, reason="takes root")
# Root may write any file, so it saves over a write-protected one as over any other.
WRITE_PROTECTED = [pytest.param(mode, marks=root_only, id=oct(mode)) for mode in (0o444, 0o000)]


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o2750, *WRITE_PROTECTED], ids=oct)
def test_saving_over_a_checkpoint_keeps_its_mode(tmp_path, route, mode):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    os.chmod(path, mode)
    previous = path.read_bytes()
    UTX.vx_save_net(routed(route, seed=1), str(tmp_path), "model")
    assert path.read_bytes() != previous
    assert stat.S_IMODE(os.stat(path).st_mode) == mode


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner takes root")
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("permitted", [True, False], ids=["permitted", "not permitted"])
def test_saving_over_a_checkpoint_keeps_its_owner_and_group_where_permitted(tmp_path, monkeypatch, route, permitted):
    net = routed(route)
    UTX.vx_save_net(net, str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    os.chown(path, 4321, 8765)
    os.chmod(path, 0o640)
    if not permitted:
        # As for a process that is not root and does not own the file.
        def refuse(*args, **kwargs):
            raise PermissionError(errno.EPERM, "Operation not permitted")

        monkeypatch.setattr(os, "chown", refuse)
        monkeypatch.setattr(os, "fchown", refuse)
    target = routed(route, seed=1)
    UTX.vx_save_net(target, str(tmp_path), "model")
    saved = os.stat(path)
    assert (saved.st_uid, saved.st_gid) == ((4321, 8765) if permitted else (os.geteuid(), os.getegid()))
    assert stat.S_IMODE(saved.st_mode) == 0o640
    UTX.load_net(net, str(tmp_path), "model_mvn")
    assert_same_weights(net, target)


def assert_loads_as(route, folder, saved):
    loaded = routed(route, seed=2)
    UTX.load_net(loaded, str(folder), "model_mvn")
    assert_same_weights(loaded, saved)


class Refusing:
    """`os` whose functions `names` fail with `error`; the modes asked of chmod, in order."""

    def __init__(self, error, *names):
        self.error = error
        self.names = names
        self.asked = []

    def __getattr__(self, name):
        if name not in self.names:
            return getattr(os, name)

        def refuse(*args, **kwargs):
            if name == "chmod":
                self.asked.append(args[1])
            raise self.error

        return refuse


MODE_CHANGES = ("chmod", "fchmod")
# As vfat and some network and FUSE mounts refuse them, while they take direct
# writes; FUSE file systems that leave them out answer ENOSYS.
REFUSALS = [
    PermissionError(errno.EPERM, "Operation not permitted"),
    OSError(errno.EOPNOTSUPP, "Not supported"),
    OSError(errno.ENOSYS, "Function not implemented"),
]


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("error", REFUSALS, ids=["not permitted", "not supported", "not implemented"])
def test_a_file_system_that_refuses_mode_and_owner_changes_still_gets_the_checkpoint(
    tmp_path, monkeypatch, route, error
):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    os.chmod(tmp_path / "model_mvn.pt", 0o640)  # a mode no writer gives its file
    refusing = Refusing(error, *MODE_CHANGES, "chown", "fchown")
    monkeypatch.setattr(UTX, "os", refusing)
    target = routed(route, seed=1)
    UTX.vx_save_net(target, str(tmp_path), "model")
    assert refusing.asked == [0o640] and files(tmp_path) == ["model_mvn.pt"]
    assert_loads_as(route, tmp_path, target)


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("error", REFUSALS[1:], ids=["not supported", "not implemented"])
def test_a_file_system_without_extended_attributes_still_gets_the_checkpoint(tmp_path, monkeypatch, route, error):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    monkeypatch.setattr(UTX, "os", Refusing(error, "listxattr", "getxattr", "setxattr", "removexattr"))
    target = routed(route, seed=1)
    UTX.vx_save_net(target, str(tmp_path), "model")
    assert files(tmp_path) == ["model_mvn.pt"]
    assert_loads_as(route, tmp_path, target)


# What the checkpoint's mode is before the save (None: there is none yet), and
# whether the file the route's writer makes has another one: safetensors makes
# its file 0600, torch 0666 less the umask, as a new checkpoint gets.
@pytest.mark.parametrize(
    "route, kept, differs",
    [
        ("torch", None, False),
        ("torch", 0o640, True),
        ("safetensors", 0o600, False),
        ("safetensors", 0o640, True),
        ("weight tying", 0o600, False),
        ("shared-memory fall-back", 0o600, False),
    ],
)
def test_a_mode_change_is_asked_for_only_where_the_mode_differs_and_a_failing_one_fails_the_save(
    tmp_path, monkeypatch, route, kept, differs
):
    path = tmp_path / "model_mvn.pt"
    if kept is not None:
        UTX.vx_save_net(routed(route), str(tmp_path), "model")
        os.chmod(path, kept)
    previous = path.read_bytes() if kept is not None else None
    failing = Refusing(OSError(errno.EIO, "Input/output error"), *MODE_CHANGES)
    monkeypatch.setattr(UTX, "os", failing)
    target = routed(route, seed=1)
    if differs:
        with pytest.raises(OSError, match="Input/output error"):
            UTX.vx_save_net(target, str(tmp_path), "model")
        assert failing.asked == [kept] and path.read_bytes() == previous
    else:
        UTX.vx_save_net(target, str(tmp_path), "model")
        assert failing.asked == []
        assert_loads_as(route, tmp_path, target)
    assert files(tmp_path) == ["model_mvn.pt"]


def reported(error):
    """What a test compares of a raised error."""
    return ("raised", type(error).__name__, getattr(error, "errno", None), getattr(error, "filename", None), str(error))


def forked(action, user=None):
    """Starts `action()` in a forked child, as `user` when given: (uid, groups), the first group its own.

    Returns a function that waits for the child and returns its outcome: ("returned", value), or what
    `reported` makes of the error it raised.
    """
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                if user is not None:
                    uid, groups = user
                    os.setgroups(groups)
                    os.setgid(groups[0])
                    os.setuid(uid)
                outcome = ("returned", action())
            except BaseException as error:
                outcome = reported(error)
            os.write(write_end, pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)

    def outcome(timeout=120):
        with os.fdopen(read_end, "rb") as pipe:
            finished = select.select([pipe], [], [], timeout)[0]
            if not finished:
                os.kill(pid, signal.SIGKILL)
            reported = pipe.read() if finished else b""
        os.waitpid(pid, 0)
        assert finished, f"the child did not report within {timeout} s"
        return pickle.loads(reported)

    return outcome


@pytest.mark.parametrize("route", ["weight tying", "shared-memory fall-back"])
def test_concurrent_saves_keep_the_checkpoints_mode(tmp_path, route):
    net = routed(route)
    UTX.vx_save_net(net, str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    os.chmod(path, 0o644)

    def save_repeatedly():
        for _ in range(100):
            UTX.vx_save_net(net, str(tmp_path), "model")

    savers = [forked(save_repeatedly) for _ in range(3)]
    assert [outcome() for outcome in savers] == [("returned", None)] * 3
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644 and files(tmp_path) == ["model_mvn.pt"]


# Root may write any file and ignores permission bits, so what a save does for
# an ordinary user shows only in a process of one. The interpreter lies below a
# folder only root may enter, so such a process is forked and drops root.
SAVER, OWNER, TEAM = 4321, 4322, 8765  # two users, and a group with SAVER in it but not its own


@pytest.fixture
def open_folder():
    """An empty folder the tests give to other users (pytest's own lie below folders only root may enter)."""
    folder = tempfile.mkdtemp(prefix="tavrix-")
    yield folder
    shutil.rmtree(folder)


@root_only
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("mode", [0o444, 0o000], ids=oct)
def test_a_user_saving_over_their_write_protected_checkpoint_is_refused_as_a_direct_write_is(
    open_folder, route, mode
):
    os.chown(open_folder, SAVER, SAVER)
    UTX.vx_save_net(routed(route), open_folder, "model")
    path = open_folder + "/model_mvn.pt"
    os.chown(path, SAVER, SAVER)
    os.chmod(path, mode)
    with open(path, "rb") as f:
        previous = f.read()
    net = routed(route, seed=1)
    outcome = forked(lambda: UTX.vx_save_net(net, open_folder, "model"), user=(SAVER, [SAVER]))()
    assert outcome == ("raised", "PermissionError", errno.EACCES, path, f"[Errno 13] Permission denied: '{path}'")
    assert files(open_folder) == ["model_mvn.pt"] and stat.S_IMODE(os.stat(path).st_mode) == mode
    with open(path, "rb") as f:
        assert f.read() == previous


@root_only
@pytest.mark.parametrize("route", list(ROUTES))
def test_a_member_of_the_checkpoints_group_saving_over_another_users_checkpoint_keeps_the_group(open_folder, route):
    # The team's folder and checkpoint: another user's, the group's to write.
    os.chown(open_folder, OWNER, TEAM)
    os.chmod(open_folder, 0o775)
    UTX.vx_save_net(routed(route), open_folder, "model")
    path = open_folder + "/model_mvn.pt"
    os.chown(path, OWNER, TEAM)
    os.chmod(path, 0o664)
    target = routed(route, seed=1)
    outcome = forked(lambda: UTX.vx_save_net(target, open_folder, "model"), user=(SAVER, [SAVER, TEAM]))()
    assert outcome == ("returned", None)
    saved = os.stat(path)
    assert (saved.st_uid, saved.st_gid, stat.S_IMODE(saved.st_mode)) == (SAVER, TEAM, 0o664)
    assert files(open_folder) == ["model_mvn.pt"]
    assert_loads_as(route, open_folder, target)


@root_only
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("mask", [0o222, 0o277, 0o477, 0o777], ids=oct)
@pytest.mark.parametrize("kept", [None, 0o644], ids=["new", "saved over"])
def test_a_umask_that_takes_the_owners_own_bits_saves_as_a_direct_write_does(open_folder, route, mask, kept):
    os.chown(open_folder, SAVER, SAVER)
    path = open_folder + "/model_mvn.pt"
    if kept is not None:
        UTX.vx_save_net(routed(route), open_folder, "model")
        os.chown(path, SAVER, SAVER)
        os.chmod(path, kept)
    target = routed(route, seed=1)

    def save():
        os.umask(mask)
        UTX.vx_save_net(target, open_folder, "model")

    assert forked(save, user=(SAVER, [SAVER]))() == ("returned", None)
    assert files(open_folder) == ["model_mvn.pt"]
    assert stat.S_IMODE(os.stat(path).st_mode) == (0o666 & ~mask if kept is None else kept)
    assert_loads_as(route, open_folder, target)


def special_node(kind, path):
    """A FIFO, or a device node of the test's own with the numbers of /dev/null
    or of the first loop device: even a save that replaced the node would leave
    the system's alone."""
    if kind == "FIFO":
        os.mkfifo(path)
        return
    try:
        if kind == "character device":
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        else:
            os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 0))
    except PermissionError:
        pytest.skip("making a device node takes CAP_MKNOD")


SPECIAL = {"FIFO": stat.S_ISFIFO, "character device": stat.S_ISCHR, "block device": stat.S_ISBLK}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("kind", list(SPECIAL))
@pytest.mark.parametrize("linked", [False, True], ids=["at the path", "behind a link"])
def test_a_special_file_at_the_path_is_refused_and_left_as_it_was(tmp_path, route, kind, linked):
    net = routed(route)
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / "model_mvn.pt"
    node = tmp_path / "node" if linked else path
    special_node(kind, node)
    if linked:
        path.symlink_to(node)
    # A writer that opened the FIFO would find this reader and not block; what
    # it wrote would wait in the pipe.
    reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK) if kind == "FIFO" else None
    try:
        with pytest.raises(OSError) as raised:
            UTX.vx_save_net(net, str(tmp_path / "out"), "model")
        leaked = os.read(reader, 1 << 16) if reader is not None else b""
    finally:
        if reader is not None:
            os.close(reader)
    assert type(raised.value) is OSError
    assert str(raised.value) == f"cannot save a checkpoint over a {kind}, only over a regular file: '{node}'"
    assert SPECIAL[kind](os.lstat(node).st_mode) and leaked == b""
    assert os.path.islink(path) == linked
    assert files(tmp_path) == ["node", "out"][1 - linked :] and files(tmp_path / "out") == ["model_mvn.pt"]


def direct_write(path, user=None):
    """What opening `path` for writing does, as `forked` reports it: for paths where it fails."""
    return forked(lambda: open(path, "wb").close(), user)()


def refuse_writing(monkeypatch, route):
    monkeypatch.setattr(*WRITERS[route], lambda *args: pytest.fail("the checkpoint was written"))


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("linked", [False, True], ids=["at the path", "behind a link"])
def test_a_folder_at_the_path_is_refused_as_a_direct_write_refuses_it_before_anything_is_written(
    tmp_path, monkeypatch, route, linked
):
    net = routed(route)
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / "model_mvn.pt"
    folder = tmp_path / "folder" if linked else path
    folder.mkdir()
    (folder / "kept").write_bytes(b"kept")
    if linked:
        path.symlink_to(folder)
    expected = direct_write(str(path))
    assert expected[:3] == ("raised", "IsADirectoryError", errno.EISDIR)
    refuse_writing(monkeypatch, route)
    with pytest.raises(OSError) as raised:
        UTX.vx_save_net(net, str(tmp_path / "out"), "model")
    assert reported(raised.value) == expected
    assert files(folder) == ["kept"] and files(tmp_path / "out") == ["model_mvn.pt"]


def test_a_link_into_a_missing_folder_fails_as_a_direct_write_does(net, tmp_path):
    (tmp_path / "model_mvn.pt").symlink_to("missing/model_mvn.pt")
    path = str(tmp_path) + "/model_mvn.pt"
    expected = direct_write(path)
    with pytest.raises(OSError) as raised:
        UTX.vx_save_net(net, str(tmp_path), "model")
    assert reported(raised.value) == expected and expected[:3] == ("raised", "FileNotFoundError", errno.ENOENT)
    assert files(tmp_path) == ["model_mvn.pt"] and os.readlink(tmp_path / "model_mvn.pt") == "missing/model_mvn.pt"


@root_only
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("existing", [False, True], ids=["new", "saved over"])
def test_a_folder_the_saver_may_not_write_fails_naming_the_checkpoint(open_folder, monkeypatch, route, existing):
    os.chmod(open_folder, 0o755)  # root's: others may enter it, not write in it
    path = open_folder + "/model_mvn.pt"
    net = routed(route)
    user = (SAVER, [SAVER])
    if existing:
        UTX.vx_save_net(net, open_folder, "model")
        os.chown(path, SAVER, SAVER)
        with open(path, "rb") as f:
            previous = f.read()
        # A direct write would succeed here: the error says what the save needs.
        expected = ("raised", "PermissionError", errno.EACCES, path, "[Errno 13] Permission denied: a save writes the "
                    f"new checkpoint in its folder before it replaces the old one: '{path}'")
    else:
        expected = direct_write(path, user)
        assert expected[:3] == ("raised", "PermissionError", errno.EACCES)
    refuse_writing(monkeypatch, route)
    assert forked(lambda: UTX.vx_save_net(net, open_folder, "model"), user=user)() == expected
    assert files(open_folder) == (["model_mvn.pt"] if existing else [])
    if existing:
        with open(path, "rb") as f:
            assert f.read() == previous


@root_only
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("owner", [OWNER, SAVER], ids=["another user's", "the saver's own"])
def test_a_sticky_folder_lets_a_save_replace_only_a_checkpoint_of_the_savers_own(open_folder, monkeypatch, route, owner):
    os.chmod(open_folder, 0o1777)  # root's, as /tmp
    UTX.vx_save_net(routed(route), open_folder, "model")
    path = open_folder + "/model_mvn.pt"
    os.chown(path, owner, owner)
    os.chmod(path, 0o666)
    with open(path, "rb") as f:
        previous = f.read()
    net = routed(route, seed=1)
    if owner == SAVER:
        assert forked(lambda: UTX.vx_save_net(net, open_folder, "model"), user=(SAVER, [SAVER]))() == ("returned", None)
        assert_loads_as(route, open_folder, net)
        return
    refuse_writing(monkeypatch, route)
    outcome = forked(lambda: UTX.vx_save_net(net, open_folder, "model"), user=(SAVER, [SAVER]))()
    assert outcome == ("raised", "PermissionError", errno.EPERM, path, "[Errno 1] Operation not permitted: a save "
                       "replaces the checkpoint with a new file, and in this sticky folder only the checkpoint's owner "
                       f"or the folder's may replace it: '{path}'")
    assert files(open_folder) == ["model_mvn.pt"]
    with open(path, "rb") as f:
        assert f.read() == previous


ACCESS_ACL = "system.posix_acl_access"
USER_OBJ, NAMED_USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl(*entries):
    """An ACL as its extended attribute holds it: (tag, permission bits, id) in the kernel's order."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


# Owner rw, user 4999 rw, group r, mask rw, others r: the mode reads 0664.
SHARED_WITH_4999 = acl((USER_OBJ, 6, NO_ID), (NAMED_USER, 6, 4999), (GROUP_OBJ, 4, NO_ID), (MASK, 6, NO_ID),
                       (OTHER, 4, NO_ID))


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def acl_and_user_attributes(folder, path):
    os.setxattr(path, ACCESS_ACL, SHARED_WITH_4999)
    os.setxattr(path, "user.origin", b"run 7")
    os.setxattr(path, "user.empty", b"")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o664


def no_acl_in_a_folder_whose_default_has_one(folder, path):
    # What is made in the folder from now on gets user 4999 in its ACL.
    os.setxattr(folder, "system.posix_acl_default", SHARED_WITH_4999)
    os.chmod(path, 0o640)


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("layout", [acl_and_user_attributes, no_acl_in_a_folder_whose_default_has_one],
                         ids=["ACL and user attributes", "no ACL, in a folder whose default has one"])
def test_saving_over_a_checkpoint_keeps_its_access_acl_and_user_attributes(tmp_path, route, layout):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    layout(tmp_path, path)
    kept, mode, previous = attributes(path), os.stat(path).st_mode, path.read_bytes()
    target = routed(route, seed=1)
    UTX.vx_save_net(target, str(tmp_path), "model")
    assert attributes(path) == kept and os.stat(path).st_mode == mode and path.read_bytes() != previous
    assert files(tmp_path) == ["model_mvn.pt"]
    assert_loads_as(route, tmp_path, target)


@pytest.mark.parametrize("route", list(ROUTES))
def test_a_checkpoint_whose_acl_cannot_be_carried_over_stays_and_the_save_fails_naming_it(
    tmp_path, monkeypatch, route
):
    UTX.vx_save_net(routed(route), str(tmp_path), "model")
    path = tmp_path / "model_mvn.pt"
    os.setxattr(path, ACCESS_ACL, SHARED_WITH_4999)
    kept, previous = attributes(path), path.read_bytes()
    monkeypatch.setattr(UTX, "os", Refusing(OSError(errno.EOPNOTSUPP, "Operation not supported"), "setxattr"))
    with pytest.raises(OSError) as raised:
        UTX.vx_save_net(routed(route, seed=1), str(tmp_path), "model")
    assert reported(raised.value) == ("raised", "OSError", errno.EOPNOTSUPP, str(path), "[Errno 95] Operation not "
                                      f"supported: the new checkpoint cannot be given the old one's access ACL: '{path}'")
    assert attributes(path) == kept and path.read_bytes() == previous and files(tmp_path) == ["model_mvn.pt"]


class InterruptedAt:
    """`os` that raises KeyboardInterrupt at its `at`-th use, as Ctrl-C between two calls would."""

    def __init__(self, at):
        self.left = at

    def __getattr__(self, name):
        self.left -= 1
        if self.left == 0:
            raise KeyboardInterrupt
        return getattr(os, name)


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("previous", [False, True], ids=["new", "saved over"])
def test_ctrl_c_anywhere_in_a_save_leaves_a_whole_checkpoint_and_no_temporary_folder(
    tmp_path, monkeypatch, route, previous
):
    path = tmp_path / "model_mvn.pt"
    if previous:
        UTX.vx_save_net(routed(route), str(tmp_path), "model")
        os.chmod(path, 0o640)
    before = path.read_bytes() if previous else None
    mask = os.umask(0)
    os.umask(mask)
    target = routed(route, seed=1)
    for at in itertools.count(1):
        monkeypatch.setattr(UTX, "os", InterruptedAt(at))
        try:
            UTX.vx_save_net(target, str(tmp_path), "model")
            break
        except KeyboardInterrupt:
            pass
        finally:
            monkeypatch.setattr(UTX, "os", os)
        assert files(tmp_path) in ([], ["model_mvn.pt"]), at
        if path.exists():
            assert stat.S_IMODE(os.stat(path).st_mode) == (0o640 if previous else 0o666 & ~mask), at
            if path.read_bytes() != before:
                assert_loads_as(route, tmp_path, target)
    assert files(tmp_path) == ["model_mvn.pt"] and at > 20
    assert_loads_as(route, tmp_path, target)


KILLED_SAVE = """
import os
import sys

import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import utils_tvx as UTX

folder, name, safe = sys.argv[1], sys.argv[2], sys.argv[3] == "safetensors"


def killed(obj, path):
    with open(path, "wb") as f:
        f.write(b"half a checkpoint")
    os.kill(os.getpid(), 9)


GMV.mc.set_using_safe_tensors(safe)
GMV.mc.set_modules_to_track([])
if safe:
    UTX.save_file = killed
else:
    torch.save = killed
UTX.vx_save_net(MMV.convert_network(nn.Sequential(nn.Linear(3, 4))), folder, name)
"""


@pytest.mark.parametrize("safe", [True, False], ids=["safetensors", "torch"])
@pytest.mark.parametrize(
    "name, leftover",
    [("model", r"\.model_mvn\.pt\.[0-9a-f]{16}\.tmp"), ("x" * 248, r"\.[0-9a-f]{16}\.tmp")],
    ids=["short name", "255-byte name"],
)
def test_a_killed_save_leaves_the_previous_checkpoint_and_a_temporary_that_names_it(
    net, tmp_path, child_python, safe, name, leftover
):
    formats(safe, False)
    UTX.vx_save_net(net, str(tmp_path), name)
    final = name + "_mvn.pt"
    previous = (tmp_path / final).read_bytes()
    ended = child_python("-c", KILLED_SAVE, tmp_path, name, "safetensors" if safe else "torch")
    assert ended.returncode == -signal.SIGKILL, ended.stderr
    left = [entry for entry in files(tmp_path) if entry != final]
    assert (tmp_path / final).read_bytes() == previous and len(left) == 1
    assert re.fullmatch(leftover, left[0])
    assert files(tmp_path / left[0]) == [final]
    assert (tmp_path / left[0] / final).read_bytes() == b"half a checkpoint"


# ---------------------------------------------------------- names and paths


@pytest.mark.parametrize("safe, tying", [(True, False), (True, True), (False, False)])
@pytest.mark.parametrize(
    "folder, name",
    [("", "model\0x"), ("", "\0model"), ("new", "model\0x"), ("new\0x", "model")],
    ids=["name", "name's first character", "name in a new folder", "folder"],
)
def test_a_nul_in_the_folder_or_name_fails_before_anything_is_copied_or_written(
    net, tmp_path, monkeypatch, compaction, safe, tying, folder, name
):
    formats(safe, tying)
    # torch's writer cuts a path at its NUL: "model\0x" would land on this file.
    (tmp_path / "model").write_bytes(b"mine")
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda net: pytest.fail("copied"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        UTX.vx_save_net(net, os.path.join(str(tmp_path), folder), name)
    assert files(tmp_path) == ["model"] and (tmp_path / "model").read_bytes() == b"mine" and compaction == []


# What os.fsdecode makes of a file name that is not UTF-8.
NOT_UTF8 = os.fsdecode(b"ck\xff")


@pytest.mark.parametrize("tying", [False, True])
@pytest.mark.parametrize("where", ["folder", "name"])
def test_a_path_safetensors_cannot_open_is_refused_before_anything_is_copied_or_written(
    net, tmp_path, monkeypatch, compaction, tying, where
):
    formats(True, tying)
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda net: pytest.fail("copied"))
    folder, name = (str(tmp_path / NOT_UTF8), "model") if where == "folder" else (str(tmp_path), NOT_UTF8)
    with pytest.raises(ValueError) as raised:
        UTX.vx_save_net(net, folder, name)
    text = folder if where == "folder" else name
    assert str(raised.value) == (
        f"checkpoint {where} {text!r} is not valid UTF-8, so safetensors could not load a checkpoint saved under it"
    )
    assert files(tmp_path) == [] and compaction == []


def test_a_path_that_is_not_utf8_round_trips_in_the_torch_format(net, tmp_path):
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path / NOT_UTF8), NOT_UTF8)
    target = other(net)
    UTX.load_net(target, str(tmp_path / NOT_UTF8), NOT_UTF8 + "_mvn")
    assert_same_weights(target, net)


# The last two give a final file name of 255 bytes, the usual file-name limit.
ODD_NAMES = ["two words", "ünïcødé", "-dash", ".hidden", "x" * 248, "é" * 124]


@pytest.mark.parametrize("safe", [True, False])
@pytest.mark.parametrize("name", ODD_NAMES, ids=["space", "unicode", "dash", "dot", "255 ascii", "255 unicode"])
def test_odd_names_and_names_at_the_length_limit_round_trip(net, tmp_path, safe, name):
    formats(safe, False)
    UTX.vx_save_net(net, str(tmp_path), name)
    assert files(tmp_path) == [name + "_mvn.pt"]
    target = other(net)
    UTX.load_net(target, str(tmp_path), name + "_mvn")
    assert_same_weights(target, net)


# Links made in order below the test folder (path, what it points to), and the
# file that must receive the checkpoint saved into "out" under "model".
LINKED = {
    "file": ([("out/model_mvn.pt", "../store/real.pt")], "store/real.pt"),
    "dangling": ([("out/model_mvn.pt", "../store/new.pt")], "store/new.pt"),
    "chain": ([("out/model_mvn.pt", "next.pt"), ("out/next.pt", "../store/real.pt")], "store/real.pt"),
    "folder": ([("out", "store")], "store/model_mvn.pt"),
    "file in linked folder": ([("out", "store"), ("store/model_mvn.pt", "real.pt")], "store/real.pt"),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("layout", list(LINKED))
def test_a_linked_checkpoint_path_writes_the_target_and_keeps_the_links(tmp_path, route, layout):
    net = routed(route)
    links, written = LINKED[layout]
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "real.pt").write_bytes(b"previous")
    for path, points_to in links:
        (tmp_path / path).parent.mkdir(exist_ok=True)
        (tmp_path / path).symlink_to(points_to)
    UTX.vx_save_net(net, str(tmp_path / "out"), "model")
    assert [os.readlink(tmp_path / path) for path, _ in links] == [points_to for _, points_to in links]
    assert list(tmp_path.rglob("*.tmp")) == []
    target = routed(route, seed=1)
    UTX.load_net(target, str(tmp_path / "store"), written[len("store/") : -len(".pt")])
    assert_same_weights(target, net)


def test_a_link_loop_fails_as_a_direct_write_would_and_stays(net, tmp_path):
    (tmp_path / "model_mvn.pt").symlink_to("loop.pt")
    (tmp_path / "loop.pt").symlink_to("model_mvn.pt")
    path = str(tmp_path) + "/model_mvn.pt"
    with pytest.raises(OSError, match=re.escape(f"[Errno {errno.ELOOP}] Too many levels of symbolic links: '{path}'")):
        UTX.vx_save_net(net, str(tmp_path), "model")
    assert files(tmp_path) == ["loop.pt", "model_mvn.pt"]
    assert os.readlink(tmp_path / "model_mvn.pt") == "loop.pt" and os.readlink(tmp_path / "loop.pt") == "model_mvn.pt"


# ----------------------------------------------------------------- loading


@pytest.mark.parametrize("safe", [True, False])
def test_round_trip_into_a_network_of_the_same_shape(net, tmp_path, safe):
    formats(safe, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    target = other(net)
    assert UTX.load_net(target, str(tmp_path), "model_mvn") is target
    assert_same_weights(target, net)
    x = torch.randn(5, 3)
    torch.testing.assert_close(target(x), net(x), rtol=0, atol=0)


@pytest.mark.parametrize("safe", [True, False])
def test_load_adds_only_the_pt_suffix(net, tmp_path, safe):
    formats(safe, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    with pytest.raises(FileNotFoundError) as raised:
        UTX.load_net(other(net), str(tmp_path), "model")
    assert str(tmp_path) + "/model.pt" in str(raised.value)


def test_load_returns_what_the_host_loader_returns(net, tmp_path, monkeypatch):
    UTX.vx_save_net(net, str(tmp_path), "model")
    seen = []
    monkeypatch.setattr(UMV, "load_net_from_dict", lambda net, state_dict: seen.append(state_dict) or "loaded")
    assert UTX.load_net(net, str(tmp_path), "model_mvn") == "loaded"
    assert sorted(seen[0]) == sorted(net.state_dict()) and all(v.device.type == "cpu" for v in seen[0].values())


def host_tying_loader(monkeypatch, fail=False):
    calls = []

    def load(net, path):
        calls.append(path)
        if fail:
            raise KeyError("broken tying map")
        return "tied load"

    monkeypatch.setattr(UMV, "load_model_with_weight_tying", load)
    return calls


def test_metadata_selects_the_host_weight_tying_loader(tmp_path, monkeypatch):
    UTX.vx_save_net(wrapped(Tied()), str(tmp_path), "tied")
    calls = host_tying_loader(monkeypatch)
    assert UTX.load_net(wrapped(Tied()), str(tmp_path), "tied_mvn") == "tied load"
    assert calls == [str(tmp_path) + "/tied_mvn.pt"]


def test_a_failing_weight_tying_load_reads_the_file_as_a_state_dict(tmp_path, monkeypatch):
    UTX.vx_save_net(wrapped(Tied()), str(tmp_path), "tied")
    calls = host_tying_loader(monkeypatch, fail=True)
    states = []
    monkeypatch.setattr(UMV, "load_net_from_dict", lambda net, state_dict: states.append(state_dict) or "plain")
    assert UTX.load_net(wrapped(Tied()), str(tmp_path), "tied_mvn") == "plain"
    assert len(calls) == 1 and list(states[0]) == ["encode.weight"]


def test_weight_tying_on_at_load_goes_straight_to_the_host_loader(tmp_path, monkeypatch):
    formats(True, True)
    calls = host_tying_loader(monkeypatch)
    monkeypatch.setattr(UTX, "safe_open", lambda *a, **k: pytest.fail("probed"))
    assert UTX.load_net(nn.Linear(1, 1), str(tmp_path), "x") == "tied load"
    calls_failing = host_tying_loader(monkeypatch, fail=True)
    with pytest.raises(KeyError):
        UTX.load_net(nn.Linear(1, 1), str(tmp_path), "x")
    assert calls == calls_failing == [str(tmp_path) + "/x.pt"]


@pytest.mark.parametrize("probe_error", [OSError("cannot open"), ValueError("bad header")])
def test_a_failing_probe_reads_the_file_as_a_state_dict(net, tmp_path, monkeypatch, probe_error):
    UTX.vx_save_net(net, str(tmp_path), "model")

    def probe(path, framework):
        raise probe_error

    monkeypatch.setattr(UTX, "safe_open", probe)
    target = other(net)
    assert UTX.load_net(target, str(tmp_path), "model_mvn") is target
    assert_same_weights(target, net)


def test_the_probe_closes_the_file_and_an_interrupt_in_it_passes_through(net, tmp_path, monkeypatch):
    UTX.vx_save_net(net, str(tmp_path), "model")
    events = []

    class Probe:
        def __init__(self, path, framework):
            events.append(("open", framework))

        def __enter__(self):
            return self

        def metadata(self):
            events.append("metadata")
            raise KeyboardInterrupt

        def __exit__(self, *exc):
            events.append(("exit", exc[0]))

    monkeypatch.setattr(UTX, "safe_open", Probe)
    with pytest.raises(KeyboardInterrupt):
        UTX.load_net(other(net), str(tmp_path), "model_mvn")
    assert events == [("open", "pt"), "metadata", ("exit", KeyboardInterrupt)]


# ------------------------------------------------------- torch route filter


@pytest.fixture
def filters():
    with warnings.catch_warnings():
        warnings.simplefilter("default")
        yield list(warnings.filters)


def test_torch_route_silences_every_warning_during_the_load_only(net, tmp_path, monkeypatch, filters):
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    load = torch.load
    during = []

    def watching(*args, **kwargs):
        during.append(warnings.filters[0])
        with warnings.catch_warnings(record=True) as caught:
            warnings.warn("inside the load", UserWarning)
            warnings.warn("a future change", FutureWarning)
        during.append(len(caught))
        return load(*args, **kwargs)

    monkeypatch.setattr(torch, "load", watching)
    UTX.load_net(other(net), str(tmp_path), "model_mvn")
    assert during == [IGNORE_ALL, 0]
    assert warnings.filters == filters


def test_torch_route_retries_without_weights_only(net, tmp_path, monkeypatch, filters):
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    load = torch.load
    calls = []

    def old_load(f, map_location=None):
        calls.append(map_location)
        return load(f, map_location=map_location, weights_only=False)

    monkeypatch.setattr(torch, "load", old_load)
    target = other(net)
    assert UTX.load_net(target, str(tmp_path), "model_mvn") is target
    assert calls == [torch.device("cpu")] and warnings.filters == filters
    assert_same_weights(target, net)


def both_attempts_failing(monkeypatch):
    """torch.load failing differently with and without `weights_only`; the errors in the order raised."""
    first, second = TypeError("first"), OSError("second")

    def failing(*args, **kwargs):
        raise first if "weights_only" in kwargs else second

    monkeypatch.setattr(torch, "load", failing)
    return first, second


def test_torch_route_chains_the_first_error_when_both_attempts_fail(tmp_path, monkeypatch, filters):
    formats(False, False)
    first, second = both_attempts_failing(monkeypatch)
    with pytest.raises(OSError, match="^second$") as raised:
        UTX.load_net(nn.Linear(1, 1), str(tmp_path), "missing")
    assert raised.value is second and raised.value.__cause__ is first
    assert warnings.filters == filters


def test_torch_route_a_failing_clean_up_after_a_failed_load_carries_the_load_failure(tmp_path, monkeypatch, filters):
    formats(False, False)
    _, failure = both_attempts_failing(monkeypatch)
    cleanup = RuntimeError("clean-up")
    remove = UTX.remove_future_warning

    def failing_remove():
        raise cleanup

    monkeypatch.setattr(UTX, "remove_future_warning", failing_remove)
    with pytest.raises(RuntimeError, match="^clean-up$") as raised:
        UTX.load_net(nn.Linear(1, 1), str(tmp_path), "missing")
    assert raised.value is cleanup and raised.value.__context__ is failure
    remove()  # the entry the failed clean-up left behind
    assert warnings.filters == filters


def test_torch_route_a_plain_state_dict_fails_both_attempts(net, tmp_path, filters):
    formats(False, False)
    torch.save(net.state_dict(), tmp_path / "weights.pt")
    with pytest.raises(AttributeError, match="'collections.OrderedDict' object has no attribute 'state_dict'") as raised:
        UTX.load_net(net, str(tmp_path), "weights")
    assert isinstance(raised.value.__cause__, AttributeError) and warnings.filters == filters


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_torch_route_does_not_retry_an_interrupt(tmp_path, monkeypatch, filters, error):
    formats(False, False)
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(kwargs)
        raise error

    monkeypatch.setattr(torch, "load", interrupted)
    with pytest.raises(error):
        UTX.load_net(nn.Linear(1, 1), str(tmp_path), "x")
    assert len(calls) == 1 and warnings.filters == filters


def test_torch_route_keeps_a_filter_inserted_during_the_load(net, tmp_path, monkeypatch, filters):
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    load = torch.load

    def inserting(*args, **kwargs):
        warnings.simplefilter("error", DeprecationWarning)
        return load(*args, **kwargs)

    monkeypatch.setattr(torch, "load", inserting)
    UTX.load_net(other(net), str(tmp_path), "model_mvn")
    assert warnings.filters == [("error", None, DeprecationWarning, None, 0)] + filters


def test_torch_route_filter_functions_are_looked_up_at_each_call(net, tmp_path, monkeypatch):
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    calls = []
    monkeypatch.setattr(UTX, "add_future_warning", lambda: calls.append("add"))
    monkeypatch.setattr(UTX, "remove_future_warning", lambda: calls.append("remove"))
    UTX.load_net(other(net), str(tmp_path), "model_mvn")
    assert calls == ["add", "remove"]


# --------------------------------------------------------- filter functions


def test_add_then_remove_leaves_the_filters_as_they_were(filters):
    assert UTX.add_future_warning() is None
    assert warnings.filters[0] == IGNORE_ALL and type(warnings.filters[0]) is tuple
    assert UTX.remove_future_warning() is None
    assert warnings.filters == filters


def test_remove_takes_out_the_inserted_entry_not_the_front_one(filters):
    UTX.add_future_warning()
    warnings.simplefilter("ignore")  # an equal entry, inserted in front by other code
    warnings.simplefilter("error", UserWarning)
    front = list(warnings.filters[:2])
    UTX.remove_future_warning()
    assert warnings.filters == front + filters
    assert warnings.filters[1] is front[1]


def test_nested_adds_are_removed_latest_first(filters):
    UTX.add_future_warning()
    first = warnings.filters[0]
    UTX.add_future_warning()
    UTX.remove_future_warning()
    assert warnings.filters[0] is first
    UTX.remove_future_warning()
    assert warnings.filters == filters


def test_remove_after_the_entry_is_gone_removes_nothing(filters):
    with warnings.catch_warnings():
        UTX.add_future_warning()
    UTX.remove_future_warning()
    assert warnings.filters == filters


def test_a_paired_remove_after_a_vanished_entry_leaves_other_entries(filters):
    UTX.add_future_warning()
    UTX.add_future_warning()
    foreign = ("error", None, UserWarning, None, 0)
    warnings.filters[:] = [foreign] + filters  # both of ours gone, another entry in front
    UTX.remove_future_warning()
    UTX.remove_future_warning()
    assert warnings.filters == [foreign] + filters


def test_remove_without_an_inserted_entry_takes_the_front_one(filters):
    warnings.simplefilter("error")
    UTX.remove_future_warning()
    assert warnings.filters == filters
    warnings.filters.clear()
    with pytest.raises(IndexError):
        UTX.remove_future_warning()


# --------------------------------------------------- damaged and wrong input


def damaged(path, how):
    data = path.read_bytes()
    garbage = bytes((37 * i + 11) % 256 for i in range(len(data)))
    path.write_bytes({"truncated": data[: len(data) // 2], "empty": b"", "garbage": garbage}[how])


DAMAGE = {
    (True, "truncated"): ("SafetensorError", "Error while deserializing header: invalid header length"),
    (True, "empty"): ("SafetensorError", "Error while deserializing header: header too small"),
    (True, "garbage"): ("SafetensorError", "Error while deserializing header: header too large"),
    (False, "truncated"): ("RuntimeError", "PytorchStreamReader failed reading zip archive"),
    (False, "empty"): ("EOFError", ""),
    # The retry runs with torch's own default, weights_only=True.
    (False, "garbage"): ("UnpicklingError", "Weights only load failed"),
}


@pytest.mark.parametrize("safe, how", list(DAMAGE))
def test_a_damaged_checkpoint_gives_a_python_error(net, tmp_path, filters, safe, how):
    formats(safe, False)
    UTX.vx_save_net(net, str(tmp_path), "model")
    damaged(tmp_path / "model_mvn.pt", how)
    with pytest.raises(Exception) as raised:
        UTX.load_net(other(net), str(tmp_path), "model_mvn")
    name, message = DAMAGE[safe, how]
    assert type(raised.value).__name__ == name and str(raised.value).startswith(message)
    assert (raised.value.__cause__ is None) == safe
    assert warnings.filters == filters


def call(*args, **kwargs):
    return args, kwargs


# Each case builds its arguments from a network and an existing folder.
BAD_CALLS = [
    ("vx_save_net", lambda net, folder: call(net, folder), TypeError, "incompatible function arguments"),
    ("vx_save_net", lambda net, folder: call(net, folder, "m", 1), TypeError, "incompatible function arguments"),
    ("vx_save_net", lambda net, folder: call(net, folder, title="m"), TypeError, "incompatible function arguments"),
    ("vx_save_net", lambda net, folder: call(net, None, "m"), TypeError,
     "stat: path should be string, bytes, os.PathLike or integer, not NoneType"),
    ("vx_save_net", lambda net, folder: call(net, folder, 5), TypeError,
     'can only concatenate str (not "int") to str'),
    ("vx_save_net", lambda net, folder: call(net, folder.encode(), "m"), TypeError, "can't concat str to bytes"),
    ("load_net", lambda net, folder: call(net, folder), TypeError, "incompatible function arguments"),
    ("load_net", lambda net, folder: call(net, folder=folder, nam="m"), TypeError,
     "incompatible function arguments"),
    ("load_net", lambda net, folder: call(net, 5, "m"), TypeError,
     "unsupported operand type(s) for +: 'int' and 'str'"),
    ("load_net", lambda net, folder: call(net, folder, None), TypeError,
     'can only concatenate str (not "NoneType") to str'),
    ("load_net", lambda net, folder: call(net, folder + "\0", "m"), FileNotFoundError, "No such file or directory"),
    ("vx_save_net", lambda net, folder: call(net, folder + "/\0", "m"), ValueError, "embedded null byte"),
    ("add_future_warning", lambda net, folder: call(1), TypeError, "incompatible function arguments"),
    ("remove_future_warning", lambda net, folder: call(x=1), TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("function, arguments, error, message", BAD_CALLS)
def test_wrong_arguments_raise(net, tmp_path, filters, function, arguments, error, message):
    args, kwargs = arguments(net, str(tmp_path))
    with pytest.raises(error) as raised:
        getattr(UTX, function)(*args, **kwargs)
    assert message in str(raised.value)
    assert warnings.filters == filters


# ------------------------------------------------------------ grown networks


@pytest.mark.parametrize("safe, tying", [(True, False), (True, True), (False, False)])
def test_a_grown_network_loads_into_one_of_the_same_shape_with_other_weights(grown_copy, tmp_path, safe, tying):
    net, x, expected = grown_copy
    formats(safe, tying)
    UTX.vx_save_net(net, str(tmp_path), "grown")
    target = UTX.clean_net(redrawn(net))
    with torch.no_grad():
        assert not torch.allclose(target(x), expected)
        UTX.load_net(target, str(tmp_path), "grown_mvn")
        torch.testing.assert_close(target(x), expected)


def test_saving_leaves_the_grown_network_as_it_was(grown_copy, tmp_path):
    net, x, expected = grown_copy
    before = {k: v.clone() for k, v in net.state_dict().items()}
    UTX.vx_save_net(net, str(tmp_path), "grown")
    assert "MVNNeuronModule" in module_types(net) and not module_types(net) & {"MVNLayer", "MVNModulePyThread"}
    assert hasattr(net, "tracker_string")
    torch.testing.assert_close(net.state_dict(), before, rtol=0, atol=0)
    with torch.no_grad():
        torch.testing.assert_close(net(x), expected, rtol=0, atol=0)


def test_the_safetensors_file_holds_the_inference_form(grown_copy, tmp_path):
    net, _, _ = grown_copy
    UTX.vx_save_net(net, str(tmp_path), "grown")
    saved = load_file(str(tmp_path / "grown_mvn.pt"))
    assert saved.keys() == UTX.clean_net(UMV.deep_copy_mvn(net)).state_dict().keys()
    for index in (0, 2):
        for name in ("node_index", "module_id", "num_cycles", "view_tuple", "skip_weights", "layer_array.0.module_id"):
            assert f"{index}.{name}" in saved
    assert not any("dendrite_module" in key or "candidate" in key for key in saved)


def test_the_torch_file_holds_the_whole_refreshed_network(grown_copy, tmp_path):
    net, x, expected = grown_copy
    formats(False, False)
    UTX.vx_save_net(net, str(tmp_path), "grown")
    loaded = torch.load(str(tmp_path / "grown_mvn.pt"), weights_only=False)
    assert "MVNModulePyThread" in module_types(loaded) and not module_types(loaded) & {"MVNNeuronModule", "MVNLayer"}
    assert not hasattr(loaded, "tracker_string")
    assert all(p.is_contiguous() for p in loaded.parameters())
    with torch.no_grad():
        torch.testing.assert_close(loaded(x), expected)

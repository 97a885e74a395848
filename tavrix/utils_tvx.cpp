// Checkpoint utilities: cleaning, counting, saving and loading networks, and
// the gradient-requirement debug walk. Entry points for the host and for user
// code after training; nothing here runs per batch, so host objects, files and
// the other deliverables are reached through Python, looked up at each call.

#include <pybind11/pybind11.h>

#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"
#include "walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace tvx::utils {
namespace {

constexpr ModuleRef kSelf{"tavrix.utils_tvx"};

// `with manager as value: return body(value)`. A manager that swallows the
// body's error leaves no result: None.
template <typename Body>
py::object within(py::object manager, Body&& body) {
  py::object exit = manager.attr("__exit__");
  py::object value = manager.attr("__enter__")();
  py::object result;
  try {
    result = as_python_errors([&] { return body(value); });
  } catch (py::error_already_set& e) {
    py::object trace = e.trace() ? py::object(e.trace()) : py::none();
    if (!truthy(exit(e.type(), e.value(), trace))) {
      throw;
    }
    return py::none();
  }
  exit(py::none(), py::none(), py::none());
  return result;
}

// ------------------------------------------------------------ debug walk

bool check_requires_grad(py::object module) {
  for (py::handle parameter : module.attr("parameters")()) {
    if (truthy(parameter.attr("requires_grad"))) {
      return true;
    }
  }
  return false;
}

thread_local walk::Ancestors grad_walk_chain;

// A module below the one being walked that the walk descends into next.
struct Descent {
  py::object net;
  py::object depth;
  py::object name_so_far;
};

// A module the debug walk has entered: its line printed, its children (of a
// container) or its members (of any other module) taken in order.
class GradVisit {
 public:
  GradVisit(const py::object& net, const py::object& depth, const py::object& name_so_far)
      : on_chain_(grad_walk_chain.enter(net)), net_(net), depth_(depth), name_so_far_(name_so_far) {
    py::object requires_grad = kSelf.call("check_requires_grad", net_);
    say(percent("%s: has req grads: %d", py::make_tuple(name_so_far_, requires_grad)));
    py::list all_members = walk::member_names(net_);
    if (walk::is_container(net_, false)) {
      children_ = walk::named_children(net_);
    } else {
      members_ = all_members;
    }
  }

  // The next child or member to walk; none once every one was taken.
  std::optional<Descent> next() {
    while (next_child_ < children_.size()) {
      const py::object& submodule_id = children_[next_child_++].first;
      py::str sub_name = walk::member_path(name_so_far_, py::str(submodule_id));
      // Each use fetches the child anew, as the walk's own Python form would.
      if (!grad_walk_chain.passes_over(net_, net_.attr("get_submodule")(submodule_id))) {
        py::object child = net_.attr("get_submodule")(submodule_id);
        return Descent{child, walk::deeper(depth_), sub_name};
      }
    }
    while (next_member_ < py::len(members_)) {
      py::object member = members_[next_member_++];
      py::str sub_name = walk::member_path(name_so_far_, member);
      if (!walk::probe(net_, member)) {
        continue;
      }
      if (walk::is_module(walk::member_value(net_, member)) &&
          !grad_walk_chain.passes_over(net_, py::getattr(net_, member))) {
        py::object value = py::getattr(net_, member);
        return Descent{value, walk::deeper(depth_), sub_name};
      }
    }
    return std::nullopt;
  }

 private:
  walk::Ancestors::Entry on_chain_;
  py::object net_;
  py::object depth_;
  py::object name_so_far_;
  std::vector<std::pair<py::object, py::object>> children_;
  size_t next_child_ = 0;
  py::list members_;
  size_t next_member_ = 0;
};

// Each level asks its module's `parameters()`, whose generators recurse on the
// C stack down the module's subtree, as far as its first trainable parameter.
// So while the walk's name still holds this function, the walk descends in this
// loop rather than through C++ frames and leaves that stack to them; a walk put
// in its place under that name is called through the name, as ever.
void debug_print_grad_modules(py::object net, py::object depth, py::object name_so_far) {
  std::deque<GradVisit> visits;  // from `net` down to the module being walked
  visits.emplace_back(net, depth, name_so_far);
  while (!visits.empty()) {
    std::optional<Descent> below = visits.back().next();
    if (!below) {
      visits.pop_back();
    } else if (kSelf.is_own("debug_print_grad_modules")) {
      visits.emplace_back(below->net, below->depth, below->name_so_far);
    } else {
      kSelf.call("debug_print_grad_modules", below->net, below->depth, below->name_so_far);
    }
  }
}

// ------------------------------------------------------- warning filter

// The filter entries this module put in place and has not taken out yet, the
// latest last. Kept by identity, so that removal takes out one of these and
// never an entry some other code inserted in front of it meanwhile.
py::list& inserted_filters() {
  static auto* entries = new py::list();  // lives as long as the process
  return *entries;
}

void add_future_warning() {
  py::tuple entry = py::make_tuple("ignore", py::none(), py::handle(PyExc_Warning), py::none(), 0);
  kSelf.attr("warnings").attr("filters").attr("insert")(0, entry);
  inserted_filters().append(entry);
}

void remove_future_warning() {
  py::object filters = kSelf.attr("warnings").attr("filters");
  py::list& ours = inserted_filters();
  if (py::len(ours) == 0) {
    // Nothing of ours is in place: the front entry goes, whatever it is.
    if (PyObject_DelItem(filters.ptr(), py::int_(0).ptr()) != 0) {
      throw py::error_already_set();
    }
    return;
  }
  // Our newest entry goes if it is still there; one already gone (the filter
  // list was reset or restored) leaves the list alone, so no other entry can
  // be taken out in its place.
  py::object entry = ours.attr("pop")();
  const py::ssize_t count = py::len(filters);
  for (py::ssize_t i = 0; i < count; ++i) {
    if (py::object(filters[py::int_(i)]).is(entry)) {
      if (PyObject_DelItem(filters.ptr(), py::int_(i).ptr()) != 0) {
        throw py::error_already_set();
      }
      return;
    }
  }
}

// ---------------------------------------------------------------- loading

// The state dictionary of a whole saved module, loaded onto the CPU.
py::object whole_module_state(const py::object& path, bool weights_only_keyword) {
  return as_python_errors([&] {
    py::object torch = kSelf.attr("torch");
    py::object cpu = torch.attr("device")("cpu");
    py::object loaded = weights_only_keyword ? torch.attr("load")(path, "map_location"_a = cpu, "weights_only"_a = false)
                                             : torch.attr("load")(path, "map_location"_a = cpu);
    return loaded.attr("state_dict")();
  });
}

// A PyTorch that does not know `weights_only` gets a second attempt without
// it. Only ordinary errors are retried; when both attempts fail, the second
// error carries the first as its cause.
py::object whole_module_state_with_retry(const py::object& path) {
  try {
    return whole_module_state(path, true);
  } catch (py::error_already_set& first) {
    if (!first.matches(PyExc_Exception)) {
      throw;
    }
    try {
      return whole_module_state(path, false);
    } catch (py::error_already_set& second) {
      set_cause(second, first.value());
      throw;
    }
  }
}

// The torch route: warnings are silenced for the load only, and the filter
// entry goes on every way out.
py::object torch_state_dict(const py::object& path) {
  kSelf.call("add_future_warning");
  py::object state_dict;
  try {
    state_dict = whole_module_state_with_retry(path);
  } catch (py::error_already_set& failure) {
    try {
      kSelf.call("remove_future_warning");
    } catch (py::error_already_set& cleanup) {
      py::object context = failure.value();
      PyException_SetContext(cleanup.value().ptr(), context.release().ptr());
      throw;
    }
    throw;
  }
  kSelf.call("remove_future_warning");
  return state_dict;
}

// A safetensors file whose metadata names the host's weight-tying format goes
// to the host's loader; an ordinary error in the probe or in that loader
// leaves the file to be read as a plain state dictionary.
std::optional<py::object> weight_tying_load(const py::object& net, const py::object& model_path) {
  return catch_ordinary(
      [&]() -> std::optional<py::object> {
        py::object manager = kSelf.attr("safe_open")(model_path, "framework"_a = "pt");
        py::object metadata = within(manager, [](py::object f) { return f.attr("metadata")(); });
        if (truthy(metadata) && contains(metadata, py::str("weight_tying"))) {
          return kSelf.attr("UMV").attr("load_model_with_weight_tying")(net, model_path);
        }
        return std::nullopt;
      },
      [](py::handle) -> std::optional<py::object> { return std::nullopt; });
}

py::object load_net(py::object net, py::object folder, py::object name) {
  py::object save_point = folder + py::str("/");
  py::object state_dict;
  if (setting_flag(kSelf, "using_safe_tensors")) {
    py::object model_path = save_point + name + py::str(".pt");
    if (setting_flag(kSelf, "weight_tying_experimental")) {
      return kSelf.attr("UMV").attr("load_model_with_weight_tying")(net, model_path);
    }
    if (std::optional<py::object> loaded = weight_tying_load(net, model_path)) {
      return *loaded;
    }
    state_dict = kSelf.attr("load_file")(model_path);
  } else {
    state_dict = torch_state_dict(save_point + name + py::str(".pt"));
  }
  return kSelf.attr("UMV").attr("load_net_from_dict")(net, state_dict);
}

// --------------------------------------------------------------- cleaning

py::object clean_net(py::object net) {
  py::object compacted = kSelf.attr("BMV").attr("blockwise_network")(net);
  py::object copied = kSelf.attr("UMV").attr("deep_copy_mvn")(compacted);
  return kSelf.attr("BR").attr("refresh_net")(copied);
}

// Parameters that start at the same address count once: the one met last.
py::object vx_count_params(py::object net) {
  py::object parameters;
  if (!setting_flag(kSelf, "count_training_params")) {
    py::object cleaned = kSelf.call("clean_net", kSelf.attr("UMV").attr("deep_copy_mvn")(net));
    parameters = py::list(cleaned.attr("named_parameters")());
  } else {
    parameters = net.attr("named_parameters")();
  }
  py::dict unique_params;
  for (py::handle named : parameters) {
    if (contains(named[py::int_(0)], py::str("parent_module"))) {
      continue;
    }
    py::object parameter = named[py::int_(1)];
    unique_params[parameter.attr("data_ptr")()] = parameter;
  }
  py::object total = py::int_(0);
  for (auto item : unique_params) {
    total = total + item.second.attr("numel")();
  }
  return total;
}

// ----------------------------------------------------------------- saving

// Runs `body` on a read-only descriptor of `path`, closed on every way out.
// Read-only, so that a file whose mode forbids writing can still be settled.
template <typename Body>
void on_descriptor(const py::object& os, const py::object& path, Body&& body) {
  py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
  try {
    body(fd);
  } catch (py::error_already_set&) {
    os.attr("close")(fd);
    throw;
  }
  os.attr("close")(fd);
}

// Puts on the disk what the system holds of a file or a folder. The writers
// have closed their files, so everything written is in the system's hands.
void sync_to_disk(const py::object& os, const py::object& path) {
  on_descriptor(os, path, [&](const py::object& fd) { os.attr("fsync")(fd); });
}

const char* special_file_kind(unsigned long mode) {
  if (S_ISFIFO(mode)) {
    return "FIFO";
  }
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return nullptr;
}

// The rename needs only the folder's permission, so a file the process may
// not write (by its effective ids, as open() judges) is refused as a direct
// write refuses it, with open()'s error, rather than replaced. Root may write
// any file.
void refuse_unwritable(const py::object& path) {
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
    throw py::error_already_set();
  }
  py::object bytes = py::reinterpret_steal<py::object>(encoded);
  int refusal = 0;
  {
    py::gil_scoped_release released;  // a network file system may be slow to answer
    if (faccessat(AT_FDCWD, PyBytes_AS_STRING(bytes.ptr()), W_OK, AT_EACCESS) != 0) {
      refusal = errno;
    }
  }
  if (refusal != 0) {
    errno = refusal;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
}

// `OSError(code, text, path)`, which Python turns into the subclass of that
// errno (PermissionError, IsADirectoryError, ...) as the system's own errors.
[[noreturn]] void raise_os_error(int code, const py::object& text, const py::object& path) {
  PyObject* error = PyObject_CallFunction(PyExc_OSError, "iOO", code, text.ptr(), path.ptr());
  if (error != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
  }
  throw py::error_already_set();
}

// The system's text for `code`, as OSError shows it.
py::str strerror_text(int code) {
  return kSelf.attr("os").attr("strerror")(code);
}

bool has_errno(const py::error_already_set& e, int code) {
  return e.matches(PyExc_OSError) && py::object(e.value().attr("errno")).equal(py::int_(code));
}

// Raises the system's error `e` again for the checkpoint at `path` rather than
// the file it named, its text followed by `why` where that is given; any other
// error is raised again as it is.
[[noreturn]] void raise_for_checkpoint(py::error_already_set& e, const py::object& path, const py::object& why) {
  if (!e.matches(PyExc_OSError) || py::object(e.value().attr("errno")).is_none()) {
    throw;
  }
  const int code = e.value().attr("errno").cast<int>();
  py::object text = strerror_text(code);
  if (!why.is_none()) {
    text = text + py::str(": ") + why;
  }
  raise_os_error(code, text, path);
}

// An answer of a file system that does not do what was asked at all (vfat,
// some network and FUSE mounts, which still take direct writes).
bool unsupported(const py::error_already_set& e) {
  return has_errno(e, EOPNOTSUPP) || has_errno(e, ENOTSUP) || has_errno(e, ENOSYS);
}

// Where a checkpoint goes once links are followed, and what is there now.
struct Destination {
  py::object given;     // the path the caller's folder and name make, named in errors
  py::object path;      // that path or, when it is a link, the file the link names
  py::object existing;  // that file's os.stat result; None while there is none
};

// A sticky folder lets only a file's owner, the folder's owner or root
// rename over the file, which every save does, while a direct write needs only
// the file's permission.
void refuse_sticky(const py::object& os, const py::object& given, const py::object& target,
                   const py::object& existing) {
  py::object folder = os.attr("stat")(os.attr("path").attr("dirname")(target));
  const auto me = static_cast<unsigned long>(geteuid());
  if ((folder.attr("st_mode").cast<unsigned long>() & S_ISVTX) == 0 || me == 0 ||
      existing.attr("st_uid").cast<unsigned long>() == me || folder.attr("st_uid").cast<unsigned long>() == me) {
    return;
  }
  raise_os_error(EPERM,
                 strerror_text(EPERM) + py::str(": a save replaces the checkpoint with a new file, and in this sticky "
                                                "folder only the checkpoint's owner or the folder's may replace it"),
                 given);
}

// A link at the path is followed, as a direct write would: the file it names
// gets the checkpoint and the link stays. A FIFO, a device or a socket there
// is refused rather than written into or renamed over: a checkpoint is a file
// to load back, a FIFO without a reader would hold the save forever, renaming
// over a device node would replace it for the whole system, and the writers
// differ in which of the two they would do (safetensors renames). A folder
// there is refused with the error a direct write gives, and a checkpoint the
// rename may not replace with the reason, both before anything is written.
Destination destination_of(const py::object& path) {
  py::object os = kSelf.attr("os");
  py::object os_path = os.attr("path");
  py::object target = os_path.attr("realpath")(path);
  if (truthy(os_path.attr("islink")(target))) {
    // Only a loop leaves a link unresolved.
    errno = ELOOP;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  py::object existing = py::none();
  try {
    existing = os.attr("stat")(target);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) {
      throw;
    }
  }
  if (!existing.is_none()) {
    const auto mode = existing.attr("st_mode").cast<unsigned long>();
    if (S_ISDIR(mode)) {
      raise_os_error(EISDIR, strerror_text(EISDIR), path);
    }
    if (const char* kind = special_file_kind(mode)) {
      PyErr_Format(PyExc_OSError, "cannot save a checkpoint over a %s, only over a regular file: %R", kind,
                   target.ptr());
      throw py::error_already_set();
    }
    refuse_unwritable(path);
    refuse_sticky(os, path, target, existing);
  }
  // Spelled as given unless it is a link, so that the temporary path is this
  // one with a folder put in before the file name: torch names the records in
  // its archive after the path it is handed (the file's stem, or "archive"
  // when the path is not plain ASCII), and so names them as for this path.
  return {path, truthy(os_path.attr("islink")(path)) ? target : path, existing};
}

// A change of owner or mode the process may not make, or the file system does
// not make: no failure, the file stays as it is.
template <typename Change>
bool unless_refused(Change&& change) {
  try {
    change();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError) && !unsupported(e)) {
      throw;
    }
    return false;
  }
}

// Gives `file`, a path or a descriptor, `mode` unless it has it already.
void give_mode(const py::object& os, const py::object& file, unsigned long mode) {
  if ((os.attr("stat")(file).attr("st_mode").cast<unsigned long>() & 07777) != mode) {
    unless_refused([&] { os.attr("chmod")(file, mode); });
  }
}

// A folder beside the checkpoint for the temporary file, named after the
// checkpoint where the file-name limit leaves room: a save killed midway
// leaves it behind, and whoever finds it can tell what it was. A folder the
// process may not write, or that is missing behind a link, fails here with
// the error a direct write gives, naming the checkpoint, and where a direct
// write would have succeeded (over a writable checkpoint), with why it did not.
py::object make_workspace(const py::object& os, const py::object& folder, const Destination& destination) {
  py::object join = os.attr("path").attr("join");
  py::object name = os.attr("path").attr("basename")(destination.given);
  py::str tag = py::str(".") + os.attr("urandom")(8).attr("hex")() + py::str(".tmp");
  try {
    try {
      py::object workspace = join(folder, py::str(".") + name + tag);
      os.attr("mkdir")(workspace, 0700);
      return workspace;
    } catch (py::error_already_set& e) {
      if (!has_errno(e, ENAMETOOLONG)) {
        throw;
      }
    }
    py::object workspace = join(folder, tag);
    os.attr("mkdir")(workspace, 0700);
    return workspace;
  } catch (py::error_already_set& e) {
    raise_for_checkpoint(e, destination.given,
                         destination.existing.is_none()
                             ? py::object(py::none())
                             : py::str("a save writes the new checkpoint in its folder before it replaces the old one"));
  }
}

// The mode a direct write gives a new file: 0666 as the umask and the
// folder's default ACL leave it, found by creating such a file and removing it
// again, for the writer to make its own. The umask cannot be read without
// being set, which would race with other threads.
unsigned long created_mode(const py::object& os, const py::object& path) {
  os.attr("close")(os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0666));
  const unsigned long mode = os.attr("stat")(path).attr("st_mode").cast<unsigned long>() & 07777;
  os.attr("remove")(path);
  return mode;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives the file open on `fd` the access ACL and the user attributes of the
// file it replaces, as a direct write keeps them; the security and trusted
// ones are the system's to set. An ACL inherited from the folder's default
// goes where the replaced file had none. What cannot be carried fails the
// save, which keeps the old checkpoint rather than a file more open than it.
void carry_attributes(const py::object& os, const Destination& destination, const py::object& fd) {
  py::list names;
  try {
    names = os.attr("listxattr")(destination.path);
  } catch (py::error_already_set& e) {
    if (!unsupported(e)) {
      throw;
    }
  }
  bool had_acl = false;
  for (py::handle handle : names) {
    py::str name = py::reinterpret_borrow<py::str>(handle);
    const bool acl = name.equal(py::str(kAccessAcl));
    if (!acl && !truthy(name.attr("startswith")("user."))) {
      continue;
    }
    had_acl = had_acl || acl;
    py::object value = os.attr("getxattr")(destination.path, name);
    try {
      os.attr("setxattr")(fd, name, value);
    } catch (py::error_already_set& e) {
      py::object what = acl ? py::object(py::str("access ACL")) : py::str("attribute ") + py::repr(name);
      raise_for_checkpoint(e, destination.given, py::str("the new checkpoint cannot be given the old one's ") + what);
    }
  }
  if (!had_acl) {
    try {
      os.attr("removexattr")(fd, kAccessAcl);
    } catch (py::error_already_set& e) {
      if (!has_errno(e, ENODATA) && !unsupported(e)) {
        throw;
      }
    }
  }
}

// Gives the written file what the file it replaces had (a direct write keeps
// the file, and so its mode, ACL, user attributes, owner and group), or the
// mode of a new file, and puts it on disk. Writers set modes of their own
// (safetensors makes 0600), and a umask may leave the owner unable to read or
// write the file, which settling needs: it is the process's own file, in its
// own folder, until the rename. A process that may not give the file away may
// still keep its group, as a member of it; attributes and the mode come after,
// as a change of owner clears the set-id bits.
void settle(const py::object& os, const py::object& path, const Destination& destination, unsigned long mode) {
  const unsigned long written = os.attr("stat")(path).attr("st_mode").cast<unsigned long>() & 07777;
  if ((written & 0600) != 0600) {
    unless_refused([&] { os.attr("chmod")(path, written | 0600); });
  }
  on_descriptor(os, path, [&](const py::object& fd) {
    const py::object& existing = destination.existing;
    if (!existing.is_none()) {
      py::object group = existing.attr("st_gid");
      if (!unless_refused([&] { os.attr("fchown")(fd, existing.attr("st_uid"), group); })) {
        unless_refused([&] { os.attr("fchown")(fd, -1, group); });
      }
      carry_attributes(os, destination, fd);
    }
    give_mode(os, fd, mode);
    os.attr("fsync")(fd);
  });
}

// Runs `body` with a path named after the checkpoint in a folder of its own
// beside it (on the file system of the final file, for the rename). The folder
// goes on every way out once made, an interrupt included, with whatever the
// writer left in it. The umask may have taken the owner's own bits from it
// (chmod is not subject to it).
template <typename Body>
void in_workspace(const py::object& os, const py::object& folder, const Destination& destination, Body&& body) {
  py::object workspace = make_workspace(os, folder, destination);
  auto clear = [&] {
    catch_ordinary([&] { py::module_::import("shutil").attr("rmtree")(workspace); }, [](py::handle) {});
  };
  try {
    as_python_errors([&] {
      give_mode(os, workspace, 0700);
      body(os.attr("path").attr("join")(workspace, os.attr("path").attr("basename")(destination.given)));
    });
  } catch (py::error_already_set&) {
    clear();
    throw;
  }
  clear();
}

unsigned long existing_mode(const Destination& destination) {
  return destination.existing.attr("st_mode").cast<unsigned long>() & 07777;
}

// Whether a writer left a regular file at `path`.
bool written_file(const py::object& os, const py::object& path) {
  try {
    return S_ISREG(os.attr("lstat")(path).attr("st_mode").cast<unsigned long>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) {
      throw;
    }
    return false;
  }
}

// Writes `path` by way of a temporary file that replaces it only once complete,
// settled and on disk, so a crash, a kill or a full disk mid-write leaves the
// previous checkpoint as it was, and the checkpoint never has another mode,
// owner or group, for a save running meanwhile to take for its own. The
// temporary file has the checkpoint's name, which torch writes into its archive.
template <typename Writer>
void write_replacing(const py::object& path, Writer&& writer) {
  py::object os = kSelf.attr("os");
  Destination destination = destination_of(path);
  py::object folder = os.attr("path").attr("dirname")(destination.path);
  in_workspace(os, folder, destination, [&](const py::object& temporary) {
    const unsigned long mode =
        destination.existing.is_none() ? created_mode(os, temporary) : existing_mode(destination);
    writer(temporary);
    // The host's weight-tying writer may write no file, or another one (its
    // format is the host's): the save fails, and the checkpoint stays as it was.
    if (!written_file(os, temporary)) {
      raise_os_error(ENOENT, py::str("the checkpoint's writer left no file to save"), path);
    }
    settle(os, temporary, destination, mode);
    os.attr("replace")(temporary, destination.path);
  });
  // Best effort: the file is in place and complete, and some file systems
  // cannot sync a folder.
  catch_ordinary([&] { sync_to_disk(os, folder); }, [](py::handle) {});
}

// Only the process of rank 0 (or of no rank) saves.
bool saving_process() {
  py::object environ = kSelf.attr("os").attr("environ");
  if (!contains(environ, py::str("RANK"))) {
    return true;
  }
  return py::int_(py::object(environ[py::str("RANK")])).equal(py::int_(0));
}

// Python's file functions refuse a path holding a NUL; torch's writer would cut
// it there and write some other file. Refused up front, with their error.
void refuse_null_byte(const py::object& text) {
  if (!PyUnicode_Check(text.ptr())) {
    return;
  }
  const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (at == -2) {
    throw py::error_already_set();
  }
  if (at != -1) {
    throw py::value_error("embedded null byte");
  }
}

// safetensors opens a file only by a UTF-8 path, so a folder or name holding a
// lone surrogate (what os.fsdecode makes of bytes that are not UTF-8) would
// save and never load; torch opens it by its bytes and loads it back.
void refuse_unloadable_text(const py::object& text, const char* what) {
  if (!PyUnicode_Check(text.ptr())) {
    return;
  }
  PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
  if (encoded != nullptr) {
    Py_DECREF(encoded);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  if (setting_flag(kSelf, "using_safe_tensors")) {
    PyErr_Format(PyExc_ValueError,
                 "checkpoint %s %R is not valid UTF-8, so safetensors could not load a checkpoint saved under it", what,
                 text.ptr());
    throw py::error_already_set();
  }
}

// `os.mkdir(folder)`; a folder that is already there, made meanwhile by
// another process, is no error.
void make_folder(const py::object& folder) {
  py::object os = kSelf.attr("os");
  try {
    os.attr("mkdir")(folder);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileExistsError) || !truthy(os.attr("path").attr("isdir")(folder))) {
      throw;
    }
  }
}

void vx_save_net(py::object net, py::object folder, py::object name) {
  if (!saving_process()) {
    return;
  }
  refuse_null_byte(folder);
  refuse_null_byte(name);
  refuse_unloadable_text(folder, "folder");
  refuse_unloadable_text(name, "name");
  py::object os = kSelf.attr("os");
  net = kSelf.attr("UMV").attr("deep_copy_mvn")(net);
  if (!truthy(os.attr("path").attr("isdir")(folder))) {
    os.attr("makedirs")(folder, "exist_ok"_a = true);
  }
  py::object save_point = folder + py::str("/");
  if (!truthy(os.attr("path").attr("isdir")(save_point))) {
    make_folder(save_point);
  }
  net = kSelf.attr("BMV").attr("blockwise_network")(net);
  net = kSelf.attr("UMV").attr("deep_copy_mvn")(net);
  net = kSelf.attr("BR").attr("refresh_net")(net);
  if (PyObject_DelAttr(net.ptr(), interned("tracker_string").ptr()) != 0) {
    throw py::error_already_set();
  }
  for (py::handle parameter : net.attr("parameters")()) {
    py::object data = parameter.attr("data");
    py::object contiguous = data.attr("contiguous")();
    if (!contiguous.is(data)) {
      parameter.attr("data") = contiguous;
    }
  }
  py::object path = save_point + name + py::str("_mvn.pt");
  auto with_weight_tying = [&](const py::object& temporary) {
    kSelf.attr("UMV").attr("save_model_with_weight_tying")(net, temporary);
  };
  if (!setting_flag(kSelf, "using_safe_tensors")) {
    write_replacing(path, [&](const py::object& temporary) { kSelf.attr("torch").attr("save")(net, temporary); });
    return;
  }
  if (setting_flag(kSelf, "weight_tying_experimental")) {
    write_replacing(path, with_weight_tying);
    return;
  }
  try {
    write_replacing(path, [&](const py::object& temporary) {
      kSelf.attr("save_file")(net.attr("state_dict")(), temporary);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError) || !contains(py::str(e.value()), py::str("Some tensors share memory"))) {
      throw;
    }
    say("Detected shared-memory tensors while saving _mvn checkpoint; falling back to weight-tying-aware save.");
    write_replacing(path, with_weight_tying);
  }
}

// Every bound function reports C++ failures as Python exceptions.
template <typename Result, typename... Args>
auto guarded(Result (*function)(Args...)) {
  return [function](Args... args) { return as_python_errors([&] { return function(std::move(args)...); }); };
}

}  // namespace
}  // namespace tvx::utils

PYBIND11_MODULE(utils_tvx, m) {
  using namespace tvx::utils;
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("math") = py::module_::import("math");
  m.attr("sys") = py::module_::import("sys");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("UMV") = py::module_::import("morvane.utils_morvane");
  m.attr("BR") = py::module_::import("tavrix.block_refresh");
  m.attr("BMV") = py::module_::import("tavrix.blockwise_tvx");
  m.attr("copy") = py::module_::import("copy");
  py::object st = py::module_::import("safetensors.torch");
  m.attr("load_file") = st.attr("load_file");
  m.attr("save_file") = st.attr("save_file");
  m.attr("safe_open") = st.attr("safe_open");

  m.def("check_requires_grad", guarded(&check_requires_grad), py::arg("module"));
  m.def("debug_print_grad_modules", guarded(&debug_print_grad_modules), py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"));
  kSelf.remember_own(m, "debug_print_grad_modules");
  m.def("add_future_warning", guarded(&add_future_warning));
  m.def("remove_future_warning", guarded(&remove_future_warning));
  m.def("load_net", guarded(&load_net), py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("clean_net", guarded(&clean_net), py::arg("net"));
  m.def("vx_save_net", guarded(&vx_save_net), py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("vx_count_params", guarded(&vx_count_params), py::arg("net"));
}

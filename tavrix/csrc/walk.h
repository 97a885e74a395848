// Module walks.
//
// The compaction walk, the refresh walk and the gradient debug walk differ in
// what they replace, skip and print, but visit a network the same way: the
// children of a container by `named_children()`, every other object by the
// member names its `__dir__()` gives, each member probed by a guarded read,
// with paths built from the parent's path. Those mechanics live here; the
// rules stay in each walk's unit.
#pragma once

#include "errors.h"
#include "late_binding.h"
#include "recursion.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tvx::walk {

// `parent + separator + name (+ closing)`, as Python string concatenation.
inline py::str joined(py::handle parent, const char* separator, py::handle name, const char* closing = "") {
  py::str text = py::reinterpret_borrow<py::str>(parent) + py::str(separator) + py::str(name);
  if (*closing != '\0') {
    text = text + py::str(closing);
  }
  return text;
}

// The path of a member: "<parent>.<member>".
inline py::str member_path(py::handle parent, py::handle member) { return joined(parent, ".", member); }

// The path of a container child in the compaction walks: "<parent>[<name>]".
inline py::str child_path(py::handle parent, py::handle child_name) { return joined(parent, "[", child_name, "]"); }

// `isinstance(obj, torch.nn.Module)`.
inline bool is_module(py::handle obj) {
  static py::handle module_type = py::object(py::module_::import("torch.nn").attr("Module")).release();
  int r = PyObject_IsInstance(obj.ptr(), module_type.ptr());
  if (r < 0) {
    throw py::error_already_set();
  }
  return r != 0;
}

// Whether the type of `obj` is nn.Sequential or nn.ModuleList, or a subclass
// of one; with `lists`, also a plain list.
inline bool is_container(py::handle obj, bool lists) {
  static py::handle nn = py::module_::import("torch.nn").release();
  static py::handle sequential = py::object(nn.attr("Sequential")).release();
  static py::handle module_list = py::object(nn.attr("ModuleList")).release();
  PyTypeObject* type = Py_TYPE(obj.ptr());
  return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(sequential.ptr())) ||
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(module_list.ptr())) ||
         (lists && PyType_IsSubtype(type, &PyList_Type));
}

// The member names of `net`, in the order its `__dir__()` gives them.
inline py::list member_names(py::handle net) { return py::list(net.attr(interned("__dir__"))()); }

// The (name, child) pairs of `net.named_children()`, taken before the walk
// rebinds any of them. Each item is unpacked as `for name, child in ...`
// would: any iterable of two items, the rest failing with Python's error.
inline std::vector<std::pair<py::object, py::object>> named_children(py::handle net) {
  std::vector<std::pair<py::object, py::object>> children;
  for (py::handle item : net.attr(interned("named_children"))()) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      children.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1)));
    } else {
      std::vector<py::object> pair = unpack(item, 2);
      children.emplace_back(std::move(pair[0]), std::move(pair[1]));
    }
  }
  return children;
}

// `getattr(net, member, None)`: an absent member reads as None.
inline py::object member_value(py::handle net, py::handle member) {
  py::object value = attribute_if_any(net, member);
  return value ? value : py::none();
}

// `getattr(module, member)`, or None when there is no module (None): how the
// compaction walks read a member of the module they are replacing.
inline py::object member_unless_none(py::handle module, py::handle member) {
  if (module.is_none()) {
    return py::none();
  }
  return py::getattr(module, member);
}

// `depth + 1`, with the depth as whatever object the caller passed.
inline py::object deeper(py::handle depth) {
  PyObject* next = PyNumber_Add(depth.ptr(), py::int_(1).ptr());
  if (next == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(next);
}

// The guarded read that decides whether a member is visited at all: false
// when reading it raises an ordinary error. Interrupts and exit requests pass.
inline bool probe(py::handle net, py::handle member) {
  return catch_ordinary([&] { return (member_value(net, member), true); }, [](py::handle) { return false; });
}

// The objects from the root down to the one being walked, per thread. A walk
// passes over a child or member that is one of them as it passes over a direct
// self-reference, so a cycle through an ancestor ends instead of recursing
// without bound; acyclic networks are walked as before.
class Ancestors {
 public:
  bool contains(py::handle obj) const { return std::find(chain_.begin(), chain_.end(), obj.ptr()) != chain_.end(); }

  // Whether a walk at `net` passes over its child or member `child`: `net`
  // itself (by `==`, as the walks compare) or one of the objects above it.
  bool passes_over(py::handle net, py::handle child) const {
    return !compares(net, child, Py_NE) || contains(child);
  }

  // Keeps `obj` on the chain for the guard's lifetime. Each level is also one
  // level of recursion, so a network nested too deep raises RecursionError
  // rather than exhausting the C stack.
  class Entry {
   public:
    Entry(std::vector<PyObject*>& chain, py::handle obj) : level_(" in a module walk"), chain_(chain) {
      chain_.push_back(obj.ptr());
    }
    ~Entry() { chain_.pop_back(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RecursionGuard level_;
    std::vector<PyObject*>& chain_;
  };

  [[nodiscard]] Entry enter(py::handle obj) { return Entry(chain_, obj); }

 private:
  std::vector<PyObject*> chain_;
};

}  // namespace tvx::walk

// Recursion through C++ frames.
//
// A walk that calls itself through C++ counts each level against Python's
// recursion limit, as a Python function would. A user may raise that limit far
// beyond what the thread's C stack holds, so each level also checks the stack
// left below it and raises RecursionError while there is still room to raise.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx {
namespace py = pybind11;

namespace detail {

// The calling thread's stack, found once per thread: its top and its usable
// size (none when the system does not tell).
struct ThreadStack {
  std::uintptr_t high = 0;
  std::size_t size = 0;
  bool main = false;  // the process's first thread, whose stack grows on demand
};

inline const ThreadStack& thread_stack() {
  thread_local const ThreadStack stack = [] {
    ThreadStack found;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
      return found;
    }
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      found.high = reinterpret_cast<std::uintptr_t>(low) + size;
      found.size = size;
      found.main = getpid() == gettid();
    }
    pthread_attr_destroy(&attributes);
    return found;
  }();
  return stack;
}

// The size the thread's stack may reach now. The first thread's stack grows
// up to the stack limit in force when it grows, and the program may have
// lowered that limit since the stack was first measured.
inline std::size_t stack_size_now(const ThreadStack& stack) {
  struct rlimit limit;
  if (stack.main && getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return std::min<std::size_t>(stack.size, limit.rlim_cur);
  }
  return stack.size;
}

// The stack a level keeps free below it. One level of the module walks takes
// about 1.5 KiB, and the deepest level with what it calls (a member read, a
// block conversion, a runtime module built, the error raised) under 8 KiB;
// the reserve leaves ample room for heavier Python code met on the way. A
// thread started with a small stack keeps half of it.
inline std::size_t stack_reserve(std::size_t stack_size) {
  return std::min(std::size_t{256} << 10, stack_size / 2);
}

}  // namespace detail

// One level of such a recursion, for the guard's lifetime. `where` completes
// the message, as in Py_EnterRecursiveCall (" in a module walk").
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    const detail::ThreadStack& stack = detail::thread_stack();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Only a frame on the thread's own stack is bounded: code running on a
    // stack of its own making is left to Python's limit.
    if (here < stack.high && stack.high - here < stack.size) {
      const std::size_t used = stack.high - here;
      const std::size_t size = detail::stack_size_now(stack);
      if (used + detail::stack_reserve(size) > size) {
        PyErr_SetString(PyExc_RecursionError, (std::string("maximum recursion depth exceeded") + where +
                                               ": the thread's C stack is nearly used up")
                                                  .c_str());
        throw py::error_already_set();
      }
    }
    if (Py_EnterRecursiveCall(where) != 0) {
      throw py::error_already_set();
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tvx

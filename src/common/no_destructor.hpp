#pragma once

#include <new>
#include <utility>

namespace common {

/// Holds a T that is built in place and never destroyed, for a process-wide object that threads
/// still running at exit may use (a detached worker, a thread_local handle that points at it).
/// Meant for function-local statics: `static NoDestructor<T> x(args...);`.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
  }
  // Deliberately leaves value_ alone: the process ends with it alive.
  ~NoDestructor() {}

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return value_; }
  T* operator->() { return &value_; }
  T* get() { return &value_; }

 private:
  // A union member is neither constructed nor destroyed on its own account.
  union {
    T value_;
  };
};

}  // namespace common

#pragma once
// Completion handler for background coroutines.
//
// A coroutine started with co_spawn(..., asio::detached) loses any exception that leaves it:
// the task ends and nobody hears of it. Start such tasks with LogFailure("what it is") instead;
// an exception that ends the task is logged at error severity with the task's name.
// Cancellation (operation_aborted) is the normal way a task is stopped and is not logged.
#include <exception>
#include <string>
#include <utility>

namespace pkg::kit {

class LogFailure {
 public:
  explicit LogFailure(std::string task) : task_(std::move(task)) {}

  void operator()(std::exception_ptr e) const { Report(e); }
  // Tasks that return a value: the value is dropped.
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    Report(e);
  }

  const std::string& task() const noexcept { return task_; }

 private:
  void Report(const std::exception_ptr& e) const;
  std::string task_;
};

// True when the exception is the cancellation a stopped Asio operation raises.
bool IsCancellation(const std::exception_ptr& e) noexcept;

}  // namespace pkg::kit

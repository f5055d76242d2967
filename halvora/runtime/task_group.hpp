// Background tasks of a service (the monitor's meeting poll loop, catch-up
// reflection and background onboarding; the web server's chat streams and
// transcription): coroutines on its event loop that run beside its main work
// and share one stop request.
// A task is told to stop two ways: the CancelToken it was given (for its
// blocking work to poll) and Asio's cancellation of whatever it is waiting
// on. An exception that ends a task is logged, never lost. Touch a group
// only on its event loop. Logger "halvora.runtime.tasks".
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "halvora/platform/cancel.hpp"

namespace halvora {

class TaskGroup {
 public:
  using Task = std::function<boost::asio::awaitable<void>(const CancelToken& stop)>;

  // `stop` is the token every task receives; cancel() sets it.
  explicit TaskGroup(CancelToken& stop) : stop_(stop) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `executor` under `name` (for log lines). Once the
  // group is cancelled nothing new starts.
  void spawn(const boost::asio::any_io_executor& executor, std::string name, Task task);

  // Sets the stop token and cancels what every task is waiting on.
  void cancel();

  bool empty() const { return tasks_.empty(); }
  // The names of the tasks still running, oldest first.
  std::vector<std::string> names() const;

  // Called each time the last running task ends.
  void on_empty(std::function<void()> callback) { on_empty_ = std::move(callback); }

 private:
  struct Entry {
    std::string name;
    // Kept here for the task's whole run: a coroutine made from a lambda
    // refers to the lambda's captures.
    Task task;
    boost::asio::cancellation_signal signal;
    std::exception_ptr failure;
  };

  boost::asio::awaitable<void> guarded(std::list<Entry>::iterator entry);
  void finished(std::list<Entry>::iterator entry, const std::exception_ptr& failure);

  CancelToken& stop_;
  // A list: each running task holds its entry's position and signal.
  std::list<Entry> tasks_;
  std::function<void()> on_empty_;
};

}  // namespace halvora

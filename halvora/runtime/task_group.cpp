#include "halvora/runtime/task_group.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "halvora/base/result.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;

auto logger() { return get_logger("halvora.runtime.tasks"); }

// Waits cancelled by a stop end the task with operation_aborted; that is
// the stop working, not a failure.
bool is_stop(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskGroup::spawn(const asio::any_io_executor& executor, std::string name, Task task) {
  if (stop_.cancelled()) {
    logger()->info("Not starting {}: the monitor is stopping", name);
    return;
  }
  const auto entry = tasks_.emplace(tasks_.end());
  entry->name = std::move(name);
  entry->task = std::move(task);
  asio::co_spawn(executor, guarded(entry),
                 asio::bind_cancellation_slot(entry->signal.slot(),
                                              [this, entry](const std::exception_ptr& failure) {
                                                finished(entry, failure ? failure : entry->failure);
                                              }));
}

asio::awaitable<void> TaskGroup::guarded(std::list<Entry>::iterator entry) {
  try {
    co_await entry->task(stop_);
  } catch (...) {
    entry->failure = std::current_exception();
  }
  // co_spawn awaits once more after the task; in a cancelled state that
  // await would throw where no handler can catch it and end the process.
  co_await asio::this_coro::reset_cancellation_state();
}

void TaskGroup::cancel() {
  stop_.cancel();
  // A task ending now removes only its own entry, after this loop.
  for (Entry& entry : tasks_) entry.signal.emit(asio::cancellation_type::terminal);
}

std::vector<std::string> TaskGroup::names() const {
  std::vector<std::string> names;
  for (const Entry& entry : tasks_) names.push_back(entry.name);
  return names;
}

void TaskGroup::finished(std::list<Entry>::iterator entry, const std::exception_ptr& failure) {
  if (failure && !(stop_.cancelled() && is_stop(failure))) {
    logger()->error("Background task {} failed: {}", entry->name, describe_exception(failure));
  } else {
    logger()->info("Background task {} ended", entry->name);
  }
  tasks_.erase(entry);
  if (tasks_.empty() && on_empty_) on_empty_();
}

}  // namespace halvora

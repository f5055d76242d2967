// The lock a service's coroutines share around work that must not overlap
// (the monitor's wiki lock: the integration cycle's and onboarding's batch
// updates). Waiting for it suspends the coroutine, never a thread.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace halvora {

// A mutual-exclusion lock for coroutines: waiting for it suspends the
// coroutine, not the thread. Waiters are served in arrival order. Lock and
// unlock on the executor the lock was made with.
class AsyncMutex {
  using Slot = boost::asio::experimental::channel<void(boost::system::error_code)>;

 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor)
      : slot_(std::make_shared<Slot>(std::move(executor), 1)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Unlocks when it goes out of scope. A guard held by a task that was
  // abandoned at shutdown may outlive the lock; it then releases nothing.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(std::weak_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (const std::shared_ptr<Slot> slot = slot_.lock()) {
        slot->try_receive([](boost::system::error_code) {});
      }
    }

   private:
    std::weak_ptr<Slot> slot_;
  };

  boost::asio::awaitable<Guard> lock() {
    // The one-slot buffer is the token: sending takes it, waiting while it
    // is full.
    co_await slot_->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(slot_);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace halvora

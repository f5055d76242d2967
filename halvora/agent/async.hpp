// The two primitives the monitor's event loop is built from: handing
// blocking work to the worker pool without blocking the loop, and an
// asynchronous lock that waits without holding a thread.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace halvora {

// Runs `work` on the pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by `work` is rethrown there.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool& pool, F work) {
  using Result = std::invoke_result_t<F&>;
  // `work` lives in this frame, which outlives the spawned coroutine.
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(), [&work]() -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

// A mutual-exclusion lock for coroutines: waiting for it suspends the
// coroutine, not the thread. Waiters are served in arrival order. Lock and
// unlock on the executor the lock was made with.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Unlocks when it goes out of scope.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> lock() {
    // The one-slot buffer is the token: sending takes it, waiting while it
    // is full.
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace halvora

// Handing blocking work from an event loop to worker threads without
// blocking the loop. Every service's event loop (the monitor's, the web
// server's) hands its file, process and model work over this way. Included
// by sources, not by public headers that stay free of Asio.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

// The worker threads. It counts the jobs handed to it and not yet finished,
// so a stop can wait for them with a limit: a job that ignores every stop
// request must not hold the process forever.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  ~WorkerPool() { pool_.join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits until no job is queued or running, or `limit` has passed;
  // whether the pool is idle.
  bool wait_idle(std::chrono::duration<double> limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return jobs_ == 0; });
  }

  // Blocks until every thread has ended (every job finished).
  void join() { pool_.join(); }

  // Counts one job from its hand-over until it returns.
  class JobCount {
   public:
    explicit JobCount(WorkerPool& pool) : pool_(pool) {
      const std::lock_guard lock(pool_.mutex_);
      ++pool_.jobs_;
    }
    ~JobCount() {
      const std::lock_guard lock(pool_.mutex_);
      if (--pool_.jobs_ == 0) pool_.idle_.notify_all();
    }
    JobCount(const JobCount&) = delete;
    JobCount& operator=(const JobCount&) = delete;

   private:
    WorkerPool& pool_;
  };

 private:
  boost::asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t jobs_ = 0;
};

namespace pool_detail {

// What the pool hands back: co_spawn passes a default-made value along with
// an exception, so a result without a default (a Result<T>) travels in an
// optional.
template <typename T>
struct Carried {
  using type = std::optional<T>;
};
template <>
struct Carried<void> {
  using type = void;
};

// The job as it runs on a worker: counted from its hand-over (the count is
// made by the caller) until the work returns.
template <typename F>
boost::asio::awaitable<typename Carried<std::invoke_result_t<F&>>::type> counted_job(
    std::shared_ptr<WorkerPool::JobCount> count, F& work) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    work();
    count.reset();
    co_return;
  } else {
    std::optional<Result> result(work());
    count.reset();
    co_return result;
  }
}

}  // namespace pool_detail

// Runs `work` on the pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by `work` is rethrown there.
// `work` lives in this frame, which outlives the job. Blocking work cannot
// be taken back once handed over, so cancelling the awaiting coroutine is
// not passed on to the job (the work sees the stop through its token).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(WorkerPool& pool, F work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await boost::asio::co_spawn(
        pool.executor(),
        pool_detail::counted_job(std::make_shared<WorkerPool::JobCount>(pool), work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::use_awaitable));
  } else {
    co_return std::move(*co_await boost::asio::co_spawn(
        pool.executor(),
        pool_detail::counted_job(std::make_shared<WorkerPool::JobCount>(pool), work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::use_awaitable)));
  }
}

}  // namespace halvora

#include "halvora/observations/backlog.hpp"

#include <deque>
#include <utility>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/observation_log.hpp"

namespace halvora {
namespace {

struct Held {
  std::size_t sequence;  // position among the records read, for log order
  std::size_t bytes;
  boost::json::object record;
};

// The newest records of one batch within the limits; older ones fall out
// (and are freed) as newer ones arrive.
class BatchWindow {
 public:
  explicit BatchWindow(const BacklogLimits& limits) : limits_(limits) {}

  void push(Held held) {
    bytes_ += held.bytes;
    held_.push_back(std::move(held));
    while (!held_.empty() &&
           (held_.size() > limits_.records_per_batch || bytes_ > limits_.bytes_per_batch)) {
      bytes_ -= held_.front().bytes;
      held_.pop_front();
      ++dropped_;
    }
  }

  std::deque<Held>& held() { return held_; }
  std::size_t dropped() const { return dropped_; }

 private:
  const BacklogLimits& limits_;
  std::deque<Held> held_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

UnanalyzedSignals read_backlog(const std::filesystem::path& log_path, std::uint64_t from,
                               const BacklogLimits& limits) {
  BatchWindow messages(limits);
  BatchWindow context(limits);
  std::size_t sequence = 0;
  const LogPass pass =
      for_each_record(log_path, from, [&](boost::json::object record, std::size_t line_bytes) {
        BatchWindow& batch = is_message_record(record) ? messages : context;
        batch.push({sequence++, line_bytes, std::move(record)});
      });

  UnanalyzedSignals unread;
  unread.offset = pass.end_offset;
  unread.skipped = messages.dropped() + context.dropped();
  unread.records.reserve(messages.held().size() + context.held().size());
  std::deque<Held>& a = messages.held();
  std::deque<Held>& b = context.held();
  while (!a.empty() || !b.empty()) {
    std::deque<Held>& next =
        b.empty() || (!a.empty() && a.front().sequence < b.front().sequence) ? a : b;
    unread.records.push_back(std::move(next.front().record));
    next.pop_front();
  }
  return unread;
}

}  // namespace halvora

#include "halvora/observations/backlog.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "halvora/observations/json_scan.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observation_log.hpp"

namespace halvora {
namespace {

// Listens to the JSON parser for one line and keeps only what choosing a
// batch needs: whether the line is one object, and the text of its
// top-level "source" (the last one, as for the record reader). Nothing else
// is stored, so the lines that fall out of the window cost no allocation;
// only the kept ones are parsed into records.
class SourceHandler : public JsonScanBase {
 public:
  void reset() {
    reset_scan();
    at_source_ = false;
    source_is_text_ = false;
    key_.clear();
    source_.clear();
  }

  // Empty unless the source is text; cut after kLongestName + 1 bytes,
  // enough to tell it from every name.
  std::string_view source() const { return source_is_text_ ? source_ : std::string_view(); }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) append_capped(key_, part);
    return true;
  }
  bool on_key(boost::json::string_view last, std::size_t, boost::json::error_code&) {
    if (depth_ != 1) return true;
    append_capped(key_, last);
    at_source_ = key_ == "source";
    key_.clear();
    if (at_source_) {
      source_.clear();
      source_is_text_ = false;
    }
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1 && at_source_) append_capped(source_, part);
    return true;
  }
  bool on_string(boost::json::string_view last, std::size_t, boost::json::error_code&) {
    if (depth_ == 1 && at_source_) {
      append_capped(source_, last);
      source_is_text_ = true;
    }
    return true;
  }

 private:
  static constexpr std::size_t kLongestName = 32;

  static void append_capped(std::string& into, boost::json::string_view piece) {
    if (into.size() > kLongestName) return;
    into.append(piece.data(), std::min(piece.size(), kLongestName + 1 - into.size()));
  }

  bool at_source_ = false;
  bool source_is_text_ = false;
  std::string key_;
  std::string source_;
};

// The reader of log records (parse_record) takes what this parser takes:
// one strict JSON text of at most 512 levels, bytes that are not UTF-8
// allowed (it replaces them, which never changes what parses).
boost::json::parse_options record_parse_options() {
  boost::json::parse_options options;
  options.max_depth = 512;
  options.allow_invalid_utf8 = true;
  return options;
}

enum class Batch { kNone, kMessages, kContext };

class LineClassifier {
 public:
  LineClassifier() : parser_(record_parse_options()) {}

  Batch classify(std::string_view line) {
    parser_.reset();
    parser_.handler().reset();
    boost::json::error_code ec;
    const std::size_t used = parser_.write_some(false, line.data(), line.size(), ec);
    if (ec || used != line.size() || !parser_.done() || !parser_.handler().root_is_object()) {
      return Batch::kNone;
    }
    return is_message_source(parser_.handler().source()) ? Batch::kMessages : Batch::kContext;
  }

 private:
  boost::json::basic_parser<SourceHandler> parser_;
};

struct Held {
  std::size_t sequence;  // position among the records read, for log order
  std::string line;
};

// The newest lines of one batch within the limits; older ones fall out (and
// are freed) as newer ones arrive.
class BatchWindow {
 public:
  explicit BatchWindow(const BacklogLimits& limits) : limits_(limits) {}

  void push(std::size_t sequence, std::string_view line) {
    bytes_ += line.size();
    held_.push_back({sequence, std::string(line)});
    while (!held_.empty() &&
           (held_.size() > limits_.records_per_batch || bytes_ > limits_.bytes_per_batch)) {
      bytes_ -= held_.front().line.size();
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
  LineClassifier classifier;
  std::size_t sequence = 0;
  const LogPass pass = for_each_line(log_path, from, [&](std::string_view line) {
    switch (classifier.classify(line)) {
      case Batch::kMessages:
        messages.push(sequence++, line);
        break;
      case Batch::kContext:
        context.push(sequence++, line);
        break;
      case Batch::kNone:
        break;
    }
  });

  UnanalyzedSignals unread;
  unread.start = from;
  unread.offset = pass.end_offset;
  unread.skipped = messages.dropped() + context.dropped();
  unread.records.reserve(messages.held().size() + context.held().size());
  std::deque<Held>& a = messages.held();
  std::deque<Held>& b = context.held();
  while (!a.empty() || !b.empty()) {
    std::deque<Held>& next =
        b.empty() || (!a.empty() && a.front().sequence < b.front().sequence) ? a : b;
    // The classifier took the line for an object, so this parses.
    if (auto record = parse_record(next.front().line)) unread.records.push_back(std::move(*record));
    next.pop_front();
  }
  return unread;
}

}  // namespace halvora

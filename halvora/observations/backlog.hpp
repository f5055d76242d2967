// The records waiting for an integration cycle: those after the analysis
// marker, held only as far as a cycle can use them. A cycle sends at most a
// thousand records per batch to the model, so a backlog of a million costs
// no more memory than one of a thousand; the older records are counted and
// passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <boost/json/object.hpp>

namespace halvora {

struct BacklogLimits {
  // Per batch (messages, context; see is_message_record): the newest this
  // many records...
  std::size_t records_per_batch = 1000;
  // ...and no more of them than fit in this many bytes of log lines, which
  // only hostile lines ever reach (a thousand of the longest lines any
  // writer produces take about 13 MB).
  std::size_t bytes_per_batch = std::size_t{32} << 20;
};

struct UnanalyzedSignals {
  // Of both batches, in log order.
  std::vector<boost::json::object> records;
  // Where reading began: the marker, or 0 when the log was shorter than it.
  std::uint64_t start = 0;
  // Just past the last whole line read, covering the skipped records too, so
  // they are passed over once the cycle that read them succeeds.
  std::uint64_t offset = 0;
  // Records left out, the oldest of their batch, by the limits.
  std::size_t skipped = 0;
};

// The records of the log from byte offset `from` on (read as
// for_each_record does), the newest of each batch within the limits.
UnanalyzedSignals read_backlog(const std::filesystem::path& log_path, std::uint64_t from,
                               const BacklogLimits& limits = {});

}  // namespace halvora

// Batches of an integration cycle that failed for a reason of their own and
// wait to be sent again, alone, at the next cycles. They live in the state
// folder, so a restart of the monitor neither loses them nor sends the
// batch that succeeded beside them a second time.
//
// File: pending_batches.json in HALVORA_HOME, written whole (atomic
// replace), two-space indented; absent when nothing waits. A file that
// cannot be read is reported and treated as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "halvora/base/result.hpp"

namespace halvora {

inline constexpr std::string_view kPendingBatchesFile = "pending_batches.json";

// A batch failing this many cycles in a row is given up: one that can never
// succeed must neither stall the agent nor keep paying for model calls.
inline constexpr int kMaxBatchFailures = 3;

struct PendingBatch {
  std::string name;  // "messages" or "context"
  std::vector<boost::json::object> records;
  int failures = 0;  // failed cycles so far
  // The part of the observation log the first failing cycle read, named in
  // the line that gives the batch up.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct PendingBatches {
  // Where the cycle that wrote this file had read the log to. A marker
  // behind it means that cycle completed but its marker was never saved.
  std::uint64_t read_to = 0;
  std::vector<PendingBatch> batches;
};

// The saved state; empty when there is no file. A file that is not the
// form written here is an error (the caller reports it and goes on).
Result<PendingBatches> load_pending_batches(const std::filesystem::path& path);

// Replaces the file, or removes it when no batch waits.
Status save_pending_batches(const std::filesystem::path& path, const PendingBatches& pending);

}  // namespace halvora

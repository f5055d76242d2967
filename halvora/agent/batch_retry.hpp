// Consecutive failed integration cycles of one batch (the records from one
// analysis marker on). A cycle that fails for a reason outside its records
// (no key, a missing template, the service down, an unwritable wiki) keeps
// the marker so the next cycle retries them; one that keeps failing over
// the same batch is given up after a few cycles, so a batch that can never
// succeed neither stalls the agent nor keeps paying for model calls.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

namespace halvora {

// Whether an integration call failed because of its batch's own content:
// the service refused the request itself as invalid (HTTP 400 or 413, a bad
// key aside). Retrying such a batch cannot help, so it is dropped and the
// cycle goes on. Every other failure (no key, a missing or broken template,
// the service unreachable, slow, busy or failing, an unusable reply, or
// anything unexpected) lies outside the batch and fails the cycle.
bool is_batch_fault(const std::exception_ptr& failure);

// Whether a failure says nothing at all about the batch: no key or an
// unusable setting, a missing template or schema, the service unreachable,
// refusing the key, or over its quota. Such a cycle keeps the marker and is
// not counted towards giving the batch up, so an outage or a fresh install
// without a key loses no records however long it lasts. What may come from
// the batch itself (a server error or a time-out on a large request, an
// unusable reply) is counted.
bool is_outage(const std::exception_ptr& failure);

class BatchRetry {
 public:
  static constexpr int kMaxFailures = 3;

  // Counts a failed cycle over the batch that starts at offset `start` and
  // was read up to `end`. Once the same batch has failed
  // kMaxFailures cycles in a row, returns the offset to move the marker to:
  // the end the first of those cycles read, so records that arrived during
  // the retries still get cycles of their own. Otherwise nullopt.
  std::optional<std::uint64_t> failed(std::uint64_t start, std::uint64_t end);

  // A cycle completed (or a batch was given up): the count starts over.
  void reset() { failures_ = 0; }

  int failures() const { return failures_; }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t first_end_ = 0;
  int failures_ = 0;
};

}  // namespace halvora

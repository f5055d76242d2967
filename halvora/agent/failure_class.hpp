// What a failed integration call means for its batch. A failure outside the
// records keeps them for as long as it lasts; one that may come from them
// is counted, and a batch failing a few cycles in a row is given up
// (pending_batches.hpp); one the service refused for the records' own
// content loses that batch at once.
#pragma once

#include "halvora/llm/model_failure.hpp"

namespace halvora {

enum class FailureClass {
  // Says nothing about the batch: no key or an unusable setting, a missing
  // template or schema, the service unreachable, refusing the key, over its
  // quota, or the call cancelled. Nothing is counted, so an outage or a
  // fresh install without a key loses no records however long it lasts.
  kOutage,
  // The service refused the request for what it carries (400, 413):
  // retrying cannot help, so the batch is dropped and the other goes on.
  kBatchFault,
  // May come from the batch itself (a server error or a time-out on a large
  // request, an unusable reply, anything unexpected): counted.
  kCounted,
};

FailureClass classify_failure(const ModelFailure& failure);

}  // namespace halvora

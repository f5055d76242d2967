// Which failures of an integration call are the batch's own. A failure
// outside the records (no key, a missing template, the service down) keeps
// them for as long as it lasts; one that may come from them is counted, and
// a batch failing a few cycles in a row is given up (pending_batches.hpp).
#pragma once

#include <exception>

namespace halvora {

// Whether an integration call failed because of its batch's own content:
// the service refused the request itself as invalid (HTTP 400 or 413, a bad
// key aside). Retrying such a batch cannot help, so it is dropped and the
// other batch goes on. Every other failure (no key, a missing or broken
// template, the service unreachable, slow, busy or failing, an unusable
// reply, or anything unexpected) is retried.
bool is_batch_fault(const std::exception_ptr& failure);

// Whether a failure says nothing at all about the batch: no key or an
// unusable setting, a missing template or schema, the service unreachable,
// refusing the key, or over its quota. Such a failure keeps the batch and is
// not counted towards giving it up, so an outage or a fresh install
// without a key loses no records however long it lasts. What may come from
// the batch itself (a server error or a time-out on a large request, an
// unusable reply) is counted.
bool is_outage(const std::exception_ptr& failure);

}  // namespace halvora

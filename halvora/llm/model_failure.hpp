// What went wrong with a model call, as data. The model client reports its
// failures as exceptions of its own types; callers that must decide what a
// failure means (keep the records, drop them, count a try) take this
// instead, so the types are told apart in one place.
#pragma once

#include <exception>
#include <string>

namespace halvora {

struct ModelFailure {
  enum class Kind {
    kHttp,        // the service answered with an error status
    kTransport,   // no answer: connection refused, reset, DNS, TLS
    kTimeout,     // no complete answer within the limit
    kCancelled,   // the caller cancelled
    kBadReply,    // an answer that is not the JSON the call promised
    kBadRequest,  // refused before sending: no key, an unsafe base address
    kNoTemplate,  // a prompt template or the schema is missing
    kUnexpected,  // anything else
  };

  Kind kind = Kind::kUnexpected;
  int http_status = 0;  // with kHttp
  // The service rejected the key itself.
  bool key_refused = false;
  // The service refused the request for what it carries (400 or 413, the
  // key aside): sending the same content again cannot succeed.
  bool content_refused = false;
  std::string message;
};

// The failure `failure` holds, as data.
ModelFailure model_failure(const std::exception_ptr& failure);

}  // namespace halvora

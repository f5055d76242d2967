#include "halvora/agent/failure_class.hpp"

namespace halvora {

FailureClass classify_failure(const ModelFailure& failure) {
  using Kind = ModelFailure::Kind;
  switch (failure.kind) {
    case Kind::kBadRequest:
    case Kind::kTransport:
    case Kind::kCancelled:
    case Kind::kNoTemplate:
      return FailureClass::kOutage;
    case Kind::kHttp:
      if (failure.content_refused) return FailureClass::kBatchFault;
      if (failure.key_refused || failure.http_status == 401 || failure.http_status == 403 ||
          failure.http_status == 429) {
        return FailureClass::kOutage;
      }
      return FailureClass::kCounted;
    case Kind::kTimeout:
    case Kind::kBadReply:
    case Kind::kUnexpected:
      return FailureClass::kCounted;
  }
  return FailureClass::kCounted;
}

}  // namespace halvora

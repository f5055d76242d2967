#include "halvora/agent/batch_retry.hpp"

#include "halvora/core/templates.hpp"
#include "halvora/llm/model_service.hpp"

namespace halvora {

bool is_batch_fault(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ModelError& error) {
    return error.kind() == ModelError::Kind::kHttp &&
           (error.http_status() == 400 || error.http_status() == 413) &&
           !is_invalid_key_error(error);
  } catch (...) {
    return false;
  }
}

bool is_outage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ModelError& error) {
    switch (error.kind()) {
      case ModelError::Kind::kBadRequest:
      case ModelError::Kind::kTransport:
      case ModelError::Kind::kCancelled:
        return true;
      case ModelError::Kind::kHttp:
        return error.http_status() == 401 || error.http_status() == 403 ||
               error.http_status() == 429 || is_invalid_key_error(error);
      case ModelError::Kind::kTimeout:
      case ModelError::Kind::kBadReply:
        return false;
    }
    return false;
  } catch (const prompts::NotFoundError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace halvora

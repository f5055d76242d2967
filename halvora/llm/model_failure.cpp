#include "halvora/llm/model_failure.hpp"

#include "halvora/base/result.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/llm/model_service.hpp"

namespace halvora {
namespace {

ModelFailure::Kind kind_of(ModelError::Kind kind) {
  switch (kind) {
    case ModelError::Kind::kHttp:
      return ModelFailure::Kind::kHttp;
    case ModelError::Kind::kTransport:
      return ModelFailure::Kind::kTransport;
    case ModelError::Kind::kTimeout:
      return ModelFailure::Kind::kTimeout;
    case ModelError::Kind::kCancelled:
      return ModelFailure::Kind::kCancelled;
    case ModelError::Kind::kBadReply:
      return ModelFailure::Kind::kBadReply;
    case ModelError::Kind::kBadRequest:
      return ModelFailure::Kind::kBadRequest;
  }
  return ModelFailure::Kind::kUnexpected;
}

}  // namespace

ModelFailure model_failure(const std::exception_ptr& failure) {
  ModelFailure data;
  data.message = describe_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ModelError& error) {
    data.kind = kind_of(error.kind());
    data.http_status = error.http_status();
    data.key_refused = error.kind() == ModelError::Kind::kHttp && is_invalid_key_error(error);
    data.content_refused = error.kind() == ModelError::Kind::kHttp && !data.key_refused &&
                           (error.http_status() == 400 || error.http_status() == 413);
  } catch (const ModelReplyError&) {
    data.kind = ModelFailure::Kind::kBadReply;
  } catch (const prompts::NotFoundError&) {
    data.kind = ModelFailure::Kind::kNoTemplate;
  } catch (...) {
    data.kind = ModelFailure::Kind::kUnexpected;
  }
  return data;
}

}  // namespace halvora

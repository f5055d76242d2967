#include "halvora/agent/failure_class.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/llm/model_failure.hpp"
#include "halvora/llm/model_service.hpp"

namespace halvora {
namespace {

// Every failure the client raises, through model_failure, to what it means
// for the batch.
TEST(FailureClass, EachFailureMeansOneThingForTheBatch) {
  using Kind = ModelError::Kind;
  constexpr FailureClass outage = FailureClass::kOutage;
  constexpr FailureClass fault = FailureClass::kBatchFault;
  constexpr FailureClass counted = FailureClass::kCounted;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    FailureClass expected;
  };
  const Case cases[] = {
      {"400 invalid argument",
       std::make_exception_ptr(ModelError(Kind::kHttp, "request invalid", 400, "INVALID_ARGUMENT")),
       fault},
      {"413 too large", std::make_exception_ptr(ModelError(Kind::kHttp, "too large", 413)), fault},
      {"400 for a bad key",
       std::make_exception_ptr(
           ModelError(Kind::kHttp, "API key not valid [API_KEY_INVALID]", 400, "INVALID_ARGUMENT")),
       outage},
      {"401", std::make_exception_ptr(ModelError(Kind::kHttp, "who", 401)), outage},
      {"403", std::make_exception_ptr(ModelError(Kind::kHttp, "denied", 403)), outage},
      {"429", std::make_exception_ptr(ModelError(Kind::kHttp, "busy", 429)), outage},
      {"no key", std::make_exception_ptr(ModelError(Kind::kBadRequest, "no key")), outage},
      {"unreachable", std::make_exception_ptr(ModelError(Kind::kTransport, "refused")), outage},
      {"cancelled", std::make_exception_ptr(ModelError(Kind::kCancelled, "stop")), outage},
      {"missing template", std::make_exception_ptr(prompts::NotFoundError("no integrate.md")),
       outage},
      {"404 unknown model", std::make_exception_ptr(ModelError(Kind::kHttp, "no model", 404)),
       counted},
      {"503", std::make_exception_ptr(ModelError(Kind::kHttp, "down", 503)), counted},
      {"timeout", std::make_exception_ptr(ModelError(Kind::kTimeout, "slow")), counted},
      {"bad reply", std::make_exception_ptr(ModelError(Kind::kBadReply, "html")), counted},
      {"reply not JSON", std::make_exception_ptr(ModelReplyError("not JSON")), counted},
      {"anything else", std::make_exception_ptr(std::runtime_error("disk full")), counted},
      {"not an exception", std::make_exception_ptr(42), counted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_failure(model_failure(c.failure)), c.expected) << c.name;
  }
}

TEST(FailureClass, TheDataKeepsWhatTheServiceSaid) {
  const ModelFailure refused = model_failure(std::make_exception_ptr(
      ModelError(ModelError::Kind::kHttp, "request invalid", 400, "INVALID_ARGUMENT")));
  EXPECT_EQ(refused.kind, ModelFailure::Kind::kHttp);
  EXPECT_EQ(refused.http_status, 400);
  EXPECT_TRUE(refused.content_refused);
  EXPECT_FALSE(refused.key_refused);
  EXPECT_EQ(refused.message, "request invalid");
  const ModelFailure reply = model_failure(std::make_exception_ptr(ModelReplyError("not JSON")));
  EXPECT_EQ(reply.kind, ModelFailure::Kind::kBadReply);
  EXPECT_FALSE(reply.content_refused);
}

}  // namespace
}  // namespace halvora

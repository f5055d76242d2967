#include "halvora/agent/batch_retry.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>

#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/llm/model_service.hpp"

namespace halvora {
namespace {

TEST(BatchRetry, GivesUpOnTheThirdFailureInARowAtTheFirstCyclesEnd) {
  BatchRetry retry;
  EXPECT_EQ(retry.failed(120, 150), std::nullopt);
  EXPECT_EQ(retry.failed(120, 180), std::nullopt);
  EXPECT_EQ(retry.failed(120, 210), std::optional<std::uint64_t>(150));
  // Giving up starts the count over.
  EXPECT_EQ(retry.failed(120, 210), std::nullopt);
}

TEST(BatchRetry, AnotherBatchOrACompletedCycleStartsTheCountOver) {
  BatchRetry retry;
  (void)retry.failed(0, 90);
  (void)retry.failed(0, 90);
  EXPECT_EQ(retry.failed(90, 140), std::nullopt);  // a new batch: its first failure
  EXPECT_EQ(retry.failures(), 1);
  (void)retry.failed(90, 140);
  retry.reset();
  EXPECT_EQ(retry.failed(90, 140), std::nullopt);
  EXPECT_EQ(retry.failed(90, 160), std::nullopt);
  EXPECT_EQ(retry.failed(90, 170), std::optional<std::uint64_t>(140));
}

TEST(BatchFault, OnlyARequestRefusedForItsOwnContentIsTheBatchsFault) {
  using Kind = ModelError::Kind;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool batch_fault;
  };
  const Case cases[] = {
      {"400 invalid argument",
       std::make_exception_ptr(ModelError(Kind::kHttp, "request invalid", 400, "INVALID_ARGUMENT")),
       true},
      {"413 too large", std::make_exception_ptr(ModelError(Kind::kHttp, "too large", 413)), true},
      {"400 for a bad key",
       std::make_exception_ptr(
           ModelError(Kind::kHttp, "API key not valid [API_KEY_INVALID]", 400, "INVALID_ARGUMENT")),
       false},
      {"403", std::make_exception_ptr(ModelError(Kind::kHttp, "denied", 403)), false},
      {"404 unknown model", std::make_exception_ptr(ModelError(Kind::kHttp, "no model", 404)),
       false},
      {"429", std::make_exception_ptr(ModelError(Kind::kHttp, "busy", 429)), false},
      {"503", std::make_exception_ptr(ModelError(Kind::kHttp, "down", 503)), false},
      {"timeout", std::make_exception_ptr(ModelError(Kind::kTimeout, "slow")), false},
      {"unreachable", std::make_exception_ptr(ModelError(Kind::kTransport, "refused")), false},
      {"no key", std::make_exception_ptr(ModelError(Kind::kBadRequest, "no key")), false},
      {"cancelled", std::make_exception_ptr(ModelError(Kind::kCancelled, "stop")), false},
      {"bad reply", std::make_exception_ptr(ModelError(Kind::kBadReply, "html")), false},
      {"reply not JSON", std::make_exception_ptr(ModelReplyError("not JSON")), false},
      {"missing template", std::make_exception_ptr(prompts::NotFoundError("no integrate.md")),
       false},
      {"anything else", std::make_exception_ptr(std::runtime_error("disk full")), false},
      {"not an exception", std::make_exception_ptr(42), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_batch_fault(c.failure), c.batch_fault) << c.name;
  }
}

TEST(BatchFault, OutagesSayNothingAboutTheBatch) {
  using Kind = ModelError::Kind;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool outage;
  };
  const Case cases[] = {
      {"no key", std::make_exception_ptr(ModelError(Kind::kBadRequest, "no key")), true},
      {"unreachable", std::make_exception_ptr(ModelError(Kind::kTransport, "refused")), true},
      {"cancelled", std::make_exception_ptr(ModelError(Kind::kCancelled, "stop")), true},
      {"429", std::make_exception_ptr(ModelError(Kind::kHttp, "busy", 429)), true},
      {"401", std::make_exception_ptr(ModelError(Kind::kHttp, "who", 401)), true},
      {"403", std::make_exception_ptr(ModelError(Kind::kHttp, "denied", 403)), true},
      {"400 for a bad key",
       std::make_exception_ptr(
           ModelError(Kind::kHttp, "API key not valid [API_KEY_INVALID]", 400, "INVALID_ARGUMENT")),
       true},
      {"missing template", std::make_exception_ptr(prompts::NotFoundError("no integrate.md")),
       true},
      {"503", std::make_exception_ptr(ModelError(Kind::kHttp, "down", 503)), false},
      {"timeout", std::make_exception_ptr(ModelError(Kind::kTimeout, "slow")), false},
      {"bad reply", std::make_exception_ptr(ModelError(Kind::kBadReply, "html")), false},
      {"reply not JSON", std::make_exception_ptr(ModelReplyError("not JSON")), false},
      {"anything else", std::make_exception_ptr(std::runtime_error("odd")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_outage(c.failure), c.outage) << c.name;
  }
}

}  // namespace
}  // namespace halvora

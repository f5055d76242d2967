#include "halvora/agent/batch_retry.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "halvora/agent/pending_batches.hpp"

#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/llm/model_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

TEST(PendingBatches, SurviveARoundTripAndLeaveNoFileWhenNoneWait) {
  const testing::TempDir dir;
  const std::filesystem::path path = dir.path() / kPendingBatchesFile;
  EXPECT_TRUE(load_pending_batches(path)->batches.empty()) << "no file: nothing waits";

  const PendingBatches saved{
      420,
      {PendingBatch{"context",
                    {json::object{{"source", "calendar"}, {"text", "Dentist \xc3\xa9"}}},
                    2,
                    120,
                    300}}};
  ASSERT_TRUE(save_pending_batches(path, saved));
  const Result<PendingBatches> loaded = load_pending_batches(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->read_to, 420u);
  ASSERT_EQ(loaded->batches.size(), 1u);
  const PendingBatch& batch = loaded->batches[0];
  EXPECT_EQ(batch.name, "context");
  EXPECT_EQ(batch.failures, 2);
  EXPECT_EQ(batch.start, 120u);
  EXPECT_EQ(batch.end, 300u);
  EXPECT_EQ(batch.records, saved.batches[0].records);

  ASSERT_TRUE(save_pending_batches(path, PendingBatches{500, {}}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PendingBatches, AFileOfAnotherShapeIsAnError) {
  const testing::TempDir dir;
  const std::filesystem::path path = dir.path() / kPendingBatchesFile;
  const char* const bad[] = {
      "",
      "not json",
      "[]",
      R"({"batches": []})",
      R"({"read_to": -1, "batches": []})",
      R"({"read_to": 5, "batches": {}})",
      R"({"read_to": 5, "batches": [7]})",
      R"({"read_to": 5, "batches": [{"name": "context", "records": [1], "failures": 1, "start": 0, "end": 5}]})",
      R"({"read_to": 5, "batches": [{"name": "context", "records": [], "failures": 3, "start": 0, "end": 5}]})",
      R"({"read_to": 5, "batches": [{"name": 4, "records": [], "failures": 1, "start": 0, "end": 5}]})",
      R"({"read_to": 5, "batches": [{"name": "context", "records": [], "failures": 1, "end": 5}]})",
  };
  for (const char* text : bad) {
    testing::write_text(path, text);
    EXPECT_FALSE(load_pending_batches(path)) << text;
  }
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

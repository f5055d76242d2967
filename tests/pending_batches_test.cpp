#include "halvora/agent/pending_batches.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/object.hpp>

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

}  // namespace
}  // namespace halvora

#include "halvora/agent/integration_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvora/base/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::read_text;
using testing::write_text;

constexpr std::string_view kLogger = "halvora.agent.integration_log";

// 2026-04-05T04:00:59Z.
const Instant kWholeSecond{std::chrono::seconds(1775361659)};

std::string empty_record(std::string_view timestamp) {
  return "{\"timestamp\": \"" + std::string(timestamp) +
         "\", \"matches\": [], \"skips\": [], \"new_facts\": [], \"commitments\": [], "
         "\"events\": [], \"proposed_goals\": [], \"conversations\": [], \"questions\": []}\n";
}

boost::json::array parse_array(std::string_view text) { return parse_json(text)->as_array(); }

class IntegrationLogTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path log_path() const { return home() / "integrations.jsonl"; }

  testing::TempDir tmp_;
  testing::ManualClock clock_{kWholeSecond};
};

TEST_F(IntegrationLogTest, FullRecordIsOneExactLine) {
  clock_.set(kWholeSecond + Micros(123));
  IntegrationRecord record;
  record.matches = matches_from_updates(parse_array(
      R"([{"category": "people", "slug": "zo\u00eb", "action": "create",
           "reason": "Met Zo\u00eb \u2615 at caf\u00e9", "content": "ignored"},
          {"slug": "only-slug"},
          "not an update", 7, null,
          {"category": 5, "slug": null, "action": ["x"], "reason": {"a": 1}}])"));
  for (int i = 0; i < 12; ++i) record.skips.emplace_back(i);
  record.new_facts.emplace_back("f");
  record.commitments.emplace_back("c");
  record.events.emplace_back("e");
  record.proposed_goals.emplace_back("g");
  record.conversations = conversations_from_reasoning("ran \xf0\x9f\x8f\x83 | ok");
  record.questions.emplace_back("q");

  log_analysis(log_path(), clock_, record);

  EXPECT_EQ(
      "{\"timestamp\": \"2026-04-05T04:00:59.000123+00:00\", \"matches\": ["
      "{\"goal\": \"people/zo\\u00eb\", \"signal_summary\": \"Met Zo\\u00eb \\u2615 at "
      "caf\\u00e9\", \"confidence\": \"create\", \"reasoning\": \"\"}, "
      "{\"goal\": \"/only-slug\", \"signal_summary\": \"\", \"confidence\": \"update\", "
      "\"reasoning\": \"\"}, "
      "{\"goal\": \"/\", \"signal_summary\": \"\", \"confidence\": \"update\", "
      "\"reasoning\": \"\"}], "
      "\"skips\": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], \"new_facts\": [\"f\"], "
      "\"commitments\": [\"c\"], \"events\": [\"e\"], \"proposed_goals\": [\"g\"], "
      "\"conversations\": [{\"with\": \"wiki\", \"summary\": \"ran \\ud83c\\udfc3 | ok\"}], "
      "\"questions\": [\"q\"]}\n",
      read_text(log_path()));
}

TEST_F(IntegrationLogTest, QuietCycleWritesAllListsEmpty) {
  IntegrationRecord record;
  record.matches = matches_from_updates({});
  record.conversations = conversations_from_reasoning("");
  log_analysis(log_path(), clock_, record);
  EXPECT_EQ(empty_record("2026-04-05T04:00:59+00:00"), read_text(log_path()));
}

TEST_F(IntegrationLogTest, RecordsAppendAndTornLineStaysSeparate) {
  log_analysis(log_path(), clock_, {});
  write_text(log_path(), read_text(log_path()) + "{\"timestamp\": \"2026-04");
  clock_.advance(std::chrono::seconds(300));
  log_analysis(log_path(), clock_, {});

  EXPECT_EQ(empty_record("2026-04-05T04:00:59+00:00") + "{\"timestamp\": \"2026-04\n" +
                empty_record("2026-04-05T04:05:59+00:00"),
            read_text(log_path()));
}

TEST_F(IntegrationLogTest, UnwritableHomeIsLoggedNotThrown) {
  write_text(tmp_ / "plain-file", "x");
  const std::filesystem::path inside_file = tmp_ / "plain-file" / "home" / "integrations.jsonl";
  testing::LogCapture capture;

  EXPECT_NO_THROW(log_analysis(inside_file, clock_, {}));

  const auto lines = capture.lines_of(kLogger);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("WARNING Failed to write integrations.jsonl: "))
      << lines[0];
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "plain-file" / "home"));
}

TEST_F(IntegrationLogTest, LogPathThatIsAFolderIsLoggedNotThrown) {
  std::filesystem::create_directories(log_path());
  testing::LogCapture capture;
  EXPECT_NO_THROW(log_analysis(log_path(), clock_, {}));
  EXPECT_EQ(1u, capture.lines_of(kLogger).size());
}

}  // namespace
}  // namespace halvora

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/observation_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace json = boost::json;
using testing::read_text;
using testing::write_text;

Observation message(std::string text) {
  return {"imessage", "Zo\xc3\xab \xe2\x86\x92 You", std::move(text), "2026-04-05T09:30:00",
          "imsg-1", {}};
}

class ObservationLogTest : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return tmp_ / "state" / "observations.jsonl"; }
  testing::TempDir tmp_;
};

TEST_F(ObservationLogTest, AppendWritesOneAsciiLineInKeyOrderAndReadsBack) {
  ASSERT_TRUE(append_observation(log(), message("caf\xc3\xa9 \xf0\x9f\x98\x80"),
                                 ObservationWriter::kCollector));
  EXPECT_EQ(
      "{\"source\": \"imessage\", \"sender\": \"Zo\\u00eb \\u2192 You\", \"text\": \"caf\\u00e9 "
      "\\ud83d\\ude00\", \"timestamp\": \"2026-04-05T09:30:00\", \"id_key\": \"imsg-1\"}\n",
      read_text(log()));
  const LogSlice slice = read_records_from(log(), 0);
  ASSERT_EQ(1u, slice.records.size());
  EXPECT_EQ("caf\xc3\xa9 \xf0\x9f\x98\x80", slice.records[0].at("text").as_string());
  EXPECT_EQ(std::filesystem::file_size(log()), slice.end_offset);
}

TEST_F(ObservationLogTest, WritersCapTextByCharacters) {
  const std::string long_text = std::string(499, 'a') + "\xc3\xa9\xc3\xa9" + std::string(3000, 'b');
  struct Case {
    ObservationWriter writer;
    std::string expected;
  } cases[] = {
      {ObservationWriter::kCollector, std::string(499, 'a') + "\xc3\xa9"},
      {ObservationWriter::kChat, long_text.substr(0, 2002)},
      {ObservationWriter::kMeeting, long_text.substr(0, 2002)},
      {ObservationWriter::kVoiceNote, "[spoken] " + long_text.substr(0, 2002)},
  };
  // 2000 characters are 2002 bytes here: two of them take two bytes.
  for (const Case& c : cases) EXPECT_TRUE(c.expected == capped_text(c.writer, long_text));
  EXPECT_EQ("short", capped_text(ObservationWriter::kCollector, "short"));
}

TEST_F(ObservationLogTest, UnwritableLogIsReportedNotThrown) {
  write_text(tmp_ / "file", "x");
  EXPECT_FALSE(append_observation(tmp_ / "file" / "observations.jsonl", message("x"),
                                  ObservationWriter::kCollector));
}

TEST_F(ObservationLogTest, ReaderSkipsBadLinesAndLeavesUnfinishedLastLine) {
  const std::string good = R"({"source": "email", "sender": "a", "text": "t", "timestamp": "x", "id_key": "k"})";
  const std::string huge = "{\"text\": \"" + std::string(10 << 20, 'z') + "\"}";
  const std::string content = "\n" + good + "\n   \n{broken\n[1, 2]\n\"text\"\n" + huge + "\n" +
                              "{\"text\": \"bad \xff\xfe utf8\"}\n" + good + "\n" + "{\"source\": \"ema";
  write_text(log(), content);
  const LogSlice slice = read_records_from(log(), 0);
  ASSERT_EQ(4u, slice.records.size());
  EXPECT_EQ(10u << 20, slice.records[1].at("text").as_string().size());
  EXPECT_EQ("bad \xef\xbf\xbd\xef\xbf\xbd utf8", slice.records[2].at("text").as_string());
  EXPECT_EQ(content.size() - std::string("{\"source\": \"ema").size(), slice.end_offset);

  // The writer finishes the line; the next read picks it up from the offset.
  std::ofstream(log(), std::ios::app) << "il\"}\n";
  const LogSlice next = read_records_from(log(), slice.end_offset);
  ASSERT_EQ(1u, next.records.size());
  EXPECT_EQ("email", next.records[0].at("source").as_string());
}

TEST_F(ObservationLogTest, AppendAfterTornLineStartsFreshLine) {
  write_text(log(), "{\"source\": \"imes");
  ASSERT_TRUE(append_observation(log(), message("after"), ObservationWriter::kCollector));
  const LogSlice slice = read_records_from(log(), 0);
  ASSERT_EQ(1u, slice.records.size());
  EXPECT_EQ("after", slice.records[0].at("text").as_string());
}

TEST_F(ObservationLogTest, OffsetsPastEndOrMissingLogReadNothing) {
  EXPECT_TRUE(read_records_from(log(), 0).records.empty());
  write_text(log(), "{}\n");
  const LogSlice past = read_records_from(log(), 1000);
  EXPECT_TRUE(past.records.empty());
  EXPECT_EQ(1000u, past.end_offset);
}

TEST_F(ObservationLogTest, LastLinesReadsOnlyTheTail) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content += "{\"n\": " + std::to_string(i) + "}\n";
  content += "{\"n\": \"unterminated";
  write_text(log(), content);
  const std::vector<std::string> last = read_last_lines(log(), 3);
  ASSERT_EQ(3u, last.size());
  EXPECT_EQ("{\"n\": 29998}", last[0]);
  EXPECT_EQ("{\"n\": 29999}", last[1]);
  EXPECT_EQ("{\"n\": \"unterminated", last[2]);
  write_text(log(), "a\nb\n");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), read_last_lines(log(), 20));
  write_text(log(), "");
  EXPECT_TRUE(read_last_lines(log(), 20).empty());
}

TEST(IsOutbound, FollowsEachSourcesRule) {
  struct Case {
    const char* source;
    const char* sender;
    const char* text;
    bool outbound;
  } cases[] = {
      {"imessage", "You", "hi", true},
      {"whatsapp", "You", "hi", true},
      {"imessage", "Ada", "hi", false},
      {"chat", "You", "hi", false},
      {"email", "Ada Lovelace \xe2\x86\x92 bob@example.com", "hi", true},
      {"email", "bob@example.com", "[SENT] hi", true},
      {"email", "bob@example.com", "hi [SENT]", false},
      {"screenshot", "screen", "[SENT] typing to Bob", true},
      {"screenshot", "screen", "a browser", false},
      {"browser", "You", "[SENT]", false},
  };
  for (const Case& c : cases) {
    const Observation o{c.source, c.sender, c.text, "", "", {}};
    EXPECT_EQ(c.outbound, is_outbound(o)) << c.source << " " << c.sender << " " << c.text;
    EXPECT_EQ(c.outbound, is_outbound(to_json(o))) << c.source << " " << c.sender;
  }
}

TEST(IsOutbound, MissingOrNonTextFieldsCountAsEmpty) {
  for (const char* source : {"imessage", "whatsapp", "email", "screenshot", "chat"}) {
    EXPECT_FALSE(is_outbound(json::object{{"source", source}})) << source;
    EXPECT_FALSE(is_outbound(json::object{{"source", source}, {"sender", 5}, {"text", nullptr}}));
  }
  EXPECT_FALSE(is_outbound(json::object{}));
}

}  // namespace
}  // namespace halvora

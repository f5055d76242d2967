#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "halvora/base/json.hpp"
#include "halvora/observations/backlog.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observation_log.hpp"
#include "tests/support/large_allocations.hpp"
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

struct Slice {
  std::vector<json::object> records;
  std::uint64_t end_offset = 0;
  std::size_t long_lines = 0;
};

Slice read_from(const std::filesystem::path& path, std::uint64_t from) {
  Slice slice;
  const LogPass pass = for_each_line(path, from, [&](std::string_view line) {
    if (auto record = parse_record(line)) slice.records.push_back(std::move(*record));
  });
  slice.end_offset = pass.end_offset;
  slice.long_lines = pass.long_lines;
  return slice;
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
  const Slice slice = read_from(log(), 0);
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
      {ObservationWriter::kConversation, long_text.substr(0, 1502)},
      {ObservationWriter::kChat, long_text.substr(0, 2002)},
      {ObservationWriter::kMeeting, long_text.substr(0, 2002)},
      {ObservationWriter::kVoiceNote, "[spoken] " + long_text.substr(0, 2002)},
  };
  // 1500 and 2000 characters are 1502 and 2002 bytes here: two of them take
  // two bytes.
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
  const Slice slice = read_from(log(), 0);
  // The 10 MiB line is over the cap: passed over, never held.
  ASSERT_EQ(3u, slice.records.size());
  EXPECT_EQ(1u, slice.long_lines);
  EXPECT_EQ("bad \xef\xbf\xbd\xef\xbf\xbd utf8", slice.records[1].at("text").as_string());
  EXPECT_EQ(content.size() - std::string("{\"source\": \"ema").size(), slice.end_offset);

  // The writer finishes the line; the next read picks it up from the offset.
  std::ofstream(log(), std::ios::app) << "il\"}\n";
  const Slice next = read_from(log(), slice.end_offset);
  ASSERT_EQ(1u, next.records.size());
  EXPECT_EQ("email", next.records[0].at("source").as_string());
}

TEST_F(ObservationLogTest, AppendAfterTornLineStartsFreshLine) {
  write_text(log(), "{\"source\": \"imes");
  ASSERT_TRUE(append_observation(log(), message("after"), ObservationWriter::kCollector));
  const Slice slice = read_from(log(), 0);
  ASSERT_EQ(1u, slice.records.size());
  EXPECT_EQ("after", slice.records[0].at("text").as_string());
}

TEST_F(ObservationLogTest, OffsetsPastEndOrMissingLogReadNothing) {
  EXPECT_TRUE(read_from(log(), 0).records.empty());
  write_text(log(), "{}\n");
  const Slice past = read_from(log(), 1000);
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

TEST_F(ObservationLogTest, LastLinesNeverHoldALineOverTheCap) {
  // Lines compared by their start and size, so a failure prints no megabytes.
  const auto brief = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      out.push_back(line.substr(0, 12) + " (" + std::to_string(line.size()) + " bytes)");
    }
    return out;
  };
  const std::string huge(3 * kMaxLogLineBytes, 'x');
  const struct {
    std::string content;
    std::size_t count;
    std::vector<std::string> lines;
  } cases[] = {
      // A huge unterminated last line counts as a line but is not kept.
      {"{\"a\": 1}\n{\"b\": 2}\n" + huge, 20, {"{\"a\": 1}", "{\"b\": 2}"}},
      {"{\"a\": 1}\n{\"b\": 2}\n" + huge, 2, {"{\"b\": 2}"}},
      {huge + "\n{\"b\": 2}\n", 20, {"{\"b\": 2}"}},
      {"x\n" + huge + "\ny\n" + huge + "\n", 3, {"y"}},
      {std::string(kMaxLogLineBytes, 'z') + "\n", 1, {std::string(kMaxLogLineBytes, 'z')}},
      {"\n\nz", 5, {"", "", "z"}},
  };
  for (const auto& c : cases) {
    write_text(log(), c.content);
    std::vector<std::string> lines;
    const std::optional<std::size_t> big = testing::large_allocations(
        2 * kMaxLogLineBytes, [&] { lines = read_last_lines(log(), c.count); });
    EXPECT_EQ(brief(c.lines), brief(lines)) << c.content.size();
    if (big) {
      EXPECT_EQ(0u, *big) << c.content.size();
    }
  }
}

TEST_F(ObservationLogTest, BacklogKeepsTheNewestOfEachBatchWithinItsBytes) {
  // Message lines of exactly 1,000 bytes; context lines far shorter.
  const auto line = [](const char* source, const std::string& key, std::size_t bytes) {
    Observation observation{source, "Ana", "", "2026-04-05T09:30:00", key, {}};
    observation.text.assign(bytes - dump_json(to_json(observation)).size(), 'x');
    return dump_json(to_json(observation)) + "\n";
  };
  std::string content;
  for (int i = 0; i < 5; ++i) {
    content += line("email", "m" + std::to_string(i), 1000);
    content += line("drive", "c" + std::to_string(i), 120);
  }
  write_text(log(), content);
  const struct {
    BacklogLimits limits;
    std::vector<std::string> keys;
    std::size_t skipped;
  } cases[] = {
      {{}, {"m0", "c0", "m1", "c1", "m2", "c2", "m3", "c3", "m4", "c4"}, 0},
      {{.records_per_batch = 3}, {"m2", "c2", "m3", "c3", "m4", "c4"}, 4},
      {{.bytes_per_batch = 2999}, {"c0", "c1", "c2", "m3", "c3", "m4", "c4"}, 3},
      {{.bytes_per_batch = 3000}, {"c0", "c1", "m2", "c2", "m3", "c3", "m4", "c4"}, 2},
      {{.records_per_batch = 0}, {}, 10},
  };
  for (const auto& c : cases) {
    const UnanalyzedSignals unread = read_backlog(log(), 0, c.limits);
    std::vector<std::string> keys;
    for (const json::object& record : unread.records) {
      keys.emplace_back(record.at("id_key").as_string());
    }
    EXPECT_EQ(c.keys, keys) << c.limits.records_per_batch << "/" << c.limits.bytes_per_batch;
    EXPECT_EQ(c.skipped, unread.skipped);
    EXPECT_EQ(content.size(), unread.offset);
  }
}

TEST_F(ObservationLogTest, BacklogTakesTheRecordsTheRecordReaderTakes) {
  // The backlog chooses batches without building records; the reference is
  // the reader every other unit uses. Each line is followed by one context
  // record and read with one record per batch, so a line kept beside it is
  // a message record, and a line dropped for it a context record.
  const std::string after = R"({"source": "drive", "id_key": "after"})";
  const std::string lines[] = {
      R"({"source": "email", "id_key": "x"})",
      R"(  {"id_key": "x", "source" : "chat"}  )",
      R"({"source": "\u0065mail", "id_key": "x"})",
      R"({"source": "browser", "source": "imessage", "id_key": "x"})",
      R"({"source": "imessage", "source": "browser", "id_key": "x"})",
      R"({"source": "imessage", "source": 5, "id_key": "x"})",
      R"({"source": {"source": "email"}, "id_key": "x"})",
      R"({"source": ["email"], "id_key": "x"})",
      R"({"x": {"source": "email"}, "id_key": "x"})",
      R"({"source": "emailx", "id_key": "x"})",
      R"({"source": ")" + std::string(40, 'e') + R"(", "id_key": "x"})",
      "{\"source\": \"email\", \"text\": \"bad \xff\xfe\", \"id_key\": \"x\"}",
      "{\"source\": \"email\xff\", \"id_key\": \"x\"}",
      "{\"sour\xff\": \"email\", \"id_key\": \"x\"}",
      R"({"source": "email", "id_key": "x"} {})",
      R"({"source": "email", "id_key": "x",})",
      R"({"source": "email", "id_key": "\udc00"})",
      R"([{"source": "email"}])",
      R"("email")",
      R"({"source": "email", "n": 01})",
      std::string(600, '[') + std::string(600, ']'),
      R"({"source": "email", "id_key": "x", "deep": )" + std::string(510, '[') + std::string(510, ']') + "}",
      R"({"source": "email", "id_key": "x", "deep": )" + std::string(511, '[') + std::string(511, ']') + "}",
      "",
      "   ",
  };
  for (const std::string& line : lines) {
    const std::optional<json::object> reference = parse_record(line);
    write_text(log(), line + "\n" + after + "\n");
    const UnanalyzedSignals unread = read_backlog(log(), 0, {.records_per_batch = 1});
    std::vector<std::string> keys;
    for (const json::object& record : unread.records) {
      keys.emplace_back(string_field(record, "id_key").value_or("?"));
    }
    std::vector<std::string> expected{"after"};
    if (reference && is_message_record(*reference)) {
      expected.insert(expected.begin(),
                      std::string(string_field(*reference, "id_key").value_or("?")));
    }
    EXPECT_EQ(expected, keys) << line.substr(0, 80);
    EXPECT_EQ(reference && !is_message_record(*reference) ? 1U : 0U, unread.skipped)
        << line.substr(0, 80);
  }
}

TEST(IsMessageRecord, MessagesAreChatMailAndTheMessengers) {
  for (const char* source : {"chat", "email", "imessage", "whatsapp"}) {
    EXPECT_TRUE(is_message_record(json::object{{"source", source}})) << source;
  }
  for (const char* source : {"calendar", "browser", "clipboard", "screenshot", "meet_transcript",
                             "granola", "Email", ""}) {
    EXPECT_FALSE(is_message_record(json::object{{"source", source}})) << source;
  }
  EXPECT_FALSE(is_message_record(json::object{}));
  EXPECT_FALSE(is_message_record(json::object{{"source", 5}}));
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

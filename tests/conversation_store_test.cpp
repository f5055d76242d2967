#include "halvora/web/conversation_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_text;
using testing::write_text;

json::object message(const std::string& content) {
  return json::object{
      {"role", "user"}, {"content", content}, {"timestamp", "2026-04-05T09:30:00+00:00"}};
}

class ConversationStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_ / "conversation.json"; }
  testing::TempDir tmp_;
};

TEST_F(ConversationStoreTest, ConcurrentWritersLoseNoMessage) {
  ConversationStore store(file());
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < kEach; ++i) {
        // A chat exchange writes two messages at once, a voice note one.
        json::array batch{message(std::to_string(w) + "-" + std::to_string(i))};
        if (w % 2 == 0) batch.push_back(message(std::to_string(w) + "-" + std::to_string(i) + "r"));
        EXPECT_TRUE(store.append(batch).ok());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const json::array history = store.load();
  EXPECT_EQ(static_cast<std::size_t>(kEach * (kWriters + kWriters / 2)), history.size());
  // Each writer's messages keep their order.
  std::vector<int> next(kWriters, 0);
  for (const json::value& m : history) {
    const std::string content(m.at("content").as_string());
    if (content.ends_with("r")) continue;
    const int w = std::stoi(content.substr(0, content.find('-')));
    EXPECT_EQ(std::to_string(w) + "-" + std::to_string(next[static_cast<std::size_t>(w)]++),
              content);
  }
}

TEST_F(ConversationStoreTest, WritesAPrivateIndentedAsciiFile) {
  ConversationStore store(file());
  EXPECT_TRUE(store.load().empty());
  ASSERT_TRUE(store.append({message("caf\xc3\xa9 \xe2\x86\x92")}).ok());
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(file()).permissions() & fs::perms::all);
  const std::string text = read_text(file());
  EXPECT_NE(std::string::npos, text.find("\n  {\n    \"role\": \"user\""));
  EXPECT_NE(std::string::npos, text.find("caf\\u00e9 \\u2192"));
  EXPECT_EQ("caf\xc3\xa9 \xe2\x86\x92", store.load().at(0).at("content").as_string());
  // A user's own permission bits stay.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(store.append({message("two")}).ok());
  EXPECT_EQ(2u, store.load().size());
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
            fs::status(file()).permissions() & fs::perms::all);
}

TEST_F(ConversationStoreTest, AnUnreadableFileIsKeptAsideAndTheHistoryStartsAnew) {
  for (const char* content : {"[{\"role\": \"user\"", "{\"role\": \"user\"}", "\xff"}) {
    SCOPED_TRACE(content);
    fs::remove(tmp_ / "conversation.json.unreadable");
    write_text(file(), content);
    ConversationStore store(file());
    EXPECT_TRUE(store.load().empty());
    ASSERT_TRUE(store.append({message("after")}).ok());
    EXPECT_EQ(1u, store.load().size());
    EXPECT_EQ(content, read_text(tmp_ / "conversation.json.unreadable"));
  }
}

}  // namespace
}  // namespace halvora

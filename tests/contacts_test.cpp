#include "halvora/observations/contacts.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "tests/support/fifo.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::exec_sql;
using testing::open_writable_db;
using testing::SqliteDb;
using testing::TempDir;
using testing::write_text;

constexpr const char* kSchema =
    "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME TEXT);"
    "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER TEXT);";

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_log_sink(sink_);
    sink_->set_level(spdlog::level::debug);
    get_logger("halvora.observations.contacts")->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    get_logger("halvora.observations.contacts")->set_level(spdlog::level::info);
    remove_log_sink(sink_);
  }

  std::filesystem::path database_path(const std::string& account) const {
    return home_.path() / "Library" / "Application Support" / "AddressBook" / "Sources" / account /
           "AddressBook-v22.abcddb";
  }

  // A Contacts database for one account, filled by the given statements.
  std::filesystem::path add_database(const std::string& account, const std::string& sql) {
    const std::filesystem::path path = database_path(account);
    std::filesystem::create_directories(path.parent_path());
    const SqliteDb db = open_writable_db(path);
    exec_sql(db.get(), std::string(kSchema) + sql);
    return path;
  }

  std::string lines() const { return out_.str(); }

  TempDir home_;

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
};

TEST(NormalizePhoneNumber, KeepsTheLastTenDigits) {
  EXPECT_EQ("5551234567", normalize_phone_number("+1 (555) 123-4567"));
  EXPECT_EQ("5551234567", normalize_phone_number("15551234567@s.whatsapp.net"));
  EXPECT_EQ("030123456", normalize_phone_number("030 123456"));
  EXPECT_EQ("", normalize_phone_number("ada@example.com"));
}

TEST_F(ContactsTest, ResolvesNumbersWrittenInOtherForms) {
  add_database("acct",
               "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park'), (2, 'Ben', NULL),"
               " (3, 'Dora', 'Berlin');"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+1 (555) 123-4567'),"
               " (2, 2, '555.987.6543'), (3, 2, '555 000 1111'), (4, 3, '+49 30 123456');");
  ContactIndex index(home_.path());

  const struct {
    const char* identifier;
    std::optional<std::string> name;
  } cases[] = {
      {"+15551234567", "Ada Park"},
      {"(555) 123-4567", "Ada Park"},
      {"15551234567@s.whatsapp.net", "Ada Park"},
      {"5559876543", "Ben"},
      {"+1 555-000-1111", "Ben"},  // the second of two numbers
      {"+4930123456", "Dora Berlin"},
      // A short national number with its leading zero does not meet the
      // international form.
      {"030 123456", std::nullopt},
      {"ada@example.com", std::nullopt},
      {"", std::nullopt},
      {"5550000000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, index.resolve_contact(c.identifier)) << c.identifier;
  }
}

TEST_F(ContactsTest, IndexesOnlyRecordsWithAFirstName) {
  add_database("acct",
               "INSERT INTO ZABCDRECORD VALUES (1, NULL, 'Lastonly'), (2, '  ', ''),"
               " (3, '  Cy ', NULL), (4, 'Eve', 'Early'), (5, 'Fay', 'Late');"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '555 111 0001'),"
               " (2, 2, '555 111 0002'), (3, 3, '555 111 0003'),"
               " (4, 4, '555 111 0004'), (5, 5, '+1 555 111 0004');");
  ContactIndex index(home_.path());
  EXPECT_EQ(std::nullopt, index.resolve_contact("5551110001"));
  EXPECT_EQ(std::nullopt, index.resolve_contact("5551110002"));
  EXPECT_EQ("Cy", index.resolve_contact("5551110003"));
  // The later record takes a number both share.
  EXPECT_EQ("Fay Late", index.resolve_contact("5551110004"));
  EXPECT_EQ((std::vector<std::string>{"cy", "eve early", "fay late"}), index.contact_names());
  EXPECT_NE(std::string::npos, lines().find("Loaded 3 contacts, 2 phone mappings"));
}

TEST_F(ContactsTest, SummaryCountsDistinctNamesOverAllAccounts) {
  add_database("one", "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park'), (2, 'Ben', NULL);");
  add_database("two", "INSERT INTO ZABCDRECORD VALUES (1, 'ADA', 'PARK'), (2, 'Cy', NULL);");
  ContactIndex index(home_.path());
  EXPECT_EQ("(3 macOS contacts available for name resolution)", index.get_contacts_summary());
}

TEST_F(ContactsTest, MissingFolderGivesAnEmptyIndex) {
  ContactIndex index(home_.path() / "nobody");
  EXPECT_EQ("(0 macOS contacts available for name resolution)", index.get_contacts_summary());
  EXPECT_EQ(std::nullopt, index.resolve_contact("5551234567"));
}

TEST_F(ContactsTest, KeepsTheIndexUntilRebuilt) {
  add_database("one",
               "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL);"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5551234567');");
  ContactIndex index(home_.path());
  EXPECT_EQ("Ada", index.resolve_contact("5551234567"));
  std::filesystem::remove_all(database_path("one").parent_path());
  add_database("two",
               "INSERT INTO ZABCDRECORD VALUES (1, 'Ben', NULL);"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5559876543');");
  EXPECT_EQ("Ada", index.resolve_contact("5551234567"));
  EXPECT_EQ(std::nullopt, index.resolve_contact("5559876543"));
  index.build_index();
  EXPECT_EQ(std::nullopt, index.resolve_contact("5551234567"));
  EXPECT_EQ("Ben", index.resolve_contact("5559876543"));
}

TEST_F(ContactsTest, ReadsAccountFoldersWithUriCharactersInTheirNames) {
  add_database("a?mode=rwc#b%41 c",
               "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL);"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5551234567');");
  ContactIndex index(home_.path());
  EXPECT_EQ("Ada", index.resolve_contact("5551234567"));
}

// Accounts whose database cannot be read are skipped. A FIFO where a
// database or its journal should be would hold the build (and the
// monitor's start) in open() for good; it is skipped like the rest.
TEST_F(ContactsTest, SkipsUnreadableDatabases) {
  add_database("good",
               "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL);"
               "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5551234567');");

  const std::filesystem::path corrupt = database_path("corrupt");
  std::filesystem::create_directories(corrupt.parent_path());
  std::mt19937 random(7);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  write_text(corrupt, noise);

  const std::filesystem::path locked =
      add_database("locked",
                   "INSERT INTO ZABCDRECORD VALUES (1, 'Lou', NULL);"
                   "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5559876543');");
  const SqliteDb holder = open_writable_db(locked);
  exec_sql(holder.get(), "BEGIN EXCLUSIVE;");

  const std::filesystem::path fifo = database_path("fifo");
  std::filesystem::create_directories(fifo.parent_path());
  testing::make_fifo(fifo);
  const std::filesystem::path fifo_journal =
      add_database("fifo-journal",
                   "INSERT INTO ZABCDRECORD VALUES (1, 'Max', NULL);"
                   "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '5550001111');")
          .string() +
      "-journal";
  testing::make_fifo(fifo_journal);

  ContactIndex index(home_.path());
  const auto build = [&] { index.build_index(); };
  EXPECT_TRUE(testing::returns_within(std::chrono::seconds(10), {fifo, fifo_journal}, build))
      << "a FIFO blocked the index";
  EXPECT_EQ("(1 macOS contacts available for name resolution)", index.get_contacts_summary());
  EXPECT_EQ("Ada", index.resolve_contact("5551234567"));
  EXPECT_EQ(std::nullopt, index.resolve_contact("5559876543"));
  EXPECT_EQ(std::nullopt, index.resolve_contact("5550001111"));
  const std::string log = lines();
  for (const auto& path : {corrupt, locked}) {
    EXPECT_NE(std::string::npos,
              log.find("halvora.observations.contacts DEBUG Failed to read AddressBook DB: " +
                       path.string()))
        << log;
  }
  EXPECT_NE(std::string::npos, log.find("Failed to read AddressBook DB: " + fifo_journal.string() +
                                        ": not a regular file"))
      << log;
  exec_sql(holder.get(), "ROLLBACK;");
}

Observation make(std::string source, std::string sender, std::string text, std::string timestamp) {
  Observation o;
  o.source = std::move(source);
  o.sender = std::move(sender);
  o.text = std::move(text);
  o.timestamp = std::move(timestamp);
  o.id_key = o.source + "-" + o.timestamp;
  return o;
}

// A conversation's key without its digest: "thread-...-<messages>"; other
// keys as they are.
std::string readable_key(const std::string& key) {
  if (!key.starts_with("thread-")) return key;
  const std::size_t dash = key.rfind('-');
  const std::string digest = key.substr(dash + 1);
  EXPECT_EQ(8u, digest.size()) << key;
  EXPECT_EQ(std::string::npos, digest.find_first_not_of("0123456789abcdef")) << key;
  return key.substr(0, dash);
}

std::vector<std::string> keys(const std::vector<Observation>& observations) {
  std::vector<std::string> out;
  for (const Observation& o : observations) out.push_back(readable_key(o.id_key));
  return out;
}

TEST(ThreadSignals, LeavesAListWithoutMessagesAsItWas) {
  const std::vector<Observation> in = {
      make("email", "a@x", "late", "2026-04-05T11:00:00"),
      make("calendar", "Meeting: x", "early", "2026-04-05T09:00:00"),
  };
  EXPECT_EQ(keys(in), keys(thread_signals(in)));
}

TEST(ThreadSignals, MergesNeighboursIntoOneConversation) {
  const std::vector<Observation> in = {
      make("whatsapp", "Ben", "see you", "2026-04-05T09:08:00"),
      make("imessage", "Ada", "lunch?", "2026-04-05T09:00:00"),
      make("email", "a@x", "mail", "2026-04-05T09:00:00"),
      make("imessage", "You", "sure", "2026-04-05T09:05:00"),
      make("clipboard", "clipboard", "later", "2026-04-05T12:00:00"),
  };
  const std::vector<Observation> out = thread_signals(in);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("email-2026-04-05T09:00:00", out[0].id_key);  // others first on equal times
  const Observation& thread = out[1];
  EXPECT_EQ("imessage", thread.source);
  EXPECT_EQ("Ada, Ben", thread.sender);
  EXPECT_EQ("2026-04-05T09:00:00", thread.timestamp);
  EXPECT_EQ("thread-imessage-Ada, Ben-0900-0908-3", readable_key(thread.id_key));
  EXPECT_TRUE(is_conversation(thread));
  EXPECT_FALSE(is_conversation(out[0]));
  EXPECT_EQ(
      "CONVERSATION with Ada, Ben (3 messages, 09:00-09:08):\n"
      "  Ada: lunch?\n"
      "  You: sure\n"
      "  Ben: see you",
      thread.text);
  EXPECT_EQ("clipboard-2026-04-05T12:00:00", out[2].id_key);
}

TEST(ThreadSignals, WindowIsTenMinutesFromThePreviousMessage) {
  const struct {
    const char* second_time;
    std::size_t expected_size;
  } cases[] = {
      {"2026-04-05T09:10:00", 1},
      {"2026-04-05T09:10:01", 2},
  };
  for (const auto& c : cases) {
    const std::vector<Observation> in = {
        make("imessage", "Ada", "one", "2026-04-05T09:00:00"),
        make("imessage", "Ada", "two", c.second_time),
    };
    EXPECT_EQ(c.expected_size, thread_signals(in).size()) << c.second_time;
  }
  // A chain of close messages forms one run even when it spans more.
  const std::vector<Observation> chain = {
      make("imessage", "Ada", "one", "2026-04-05T09:00:00"),
      make("imessage", "Ada", "two", "2026-04-05T09:09:00"),
      make("imessage", "Ada", "three", "2026-04-05T09:18:00"),
      make("imessage", "Ada", "alone", "2026-04-05T09:40:00"),
  };
  const std::vector<Observation> out = thread_signals(chain);
  EXPECT_EQ(
      (std::vector<std::string>{"thread-imessage-Ada-0900-0918-3", "imessage-2026-04-05T09:40:00"}),
      keys(out));
  EXPECT_EQ("alone", out[1].text);
}

TEST(ThreadSignals, OwnMessagesOnlyHaveAnUnknownPartner) {
  const std::vector<Observation> out = thread_signals({
      make("whatsapp", "You", "a", "2026-04-05T22:58:00"),
      make("whatsapp", "You", "b", "2026-04-05T23:01:00"),
  });
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0u, out[0].text.rfind("CONVERSATION with unknown (2 messages, 22:58-23:01):", 0));
  EXPECT_EQ("unknown", out[0].sender);
  EXPECT_EQ("thread-whatsapp-unknown-2258-2301-2", readable_key(out[0].id_key));
}

TEST(ThreadSignals, CutsTextAndKeyByCharacters) {
  const std::string long_name = "Zoë Åberg-Łukasiewicz";  // 21 characters
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "é";
  const std::vector<Observation> out = thread_signals({
      make("imessage", "Ada", "hi", "2026-04-05T09:00:00"),
      make("imessage", long_name, long_text, "2026-04-05T09:01:00"),
  });
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("Ada, " + long_name, out[0].sender);
  EXPECT_EQ("thread-imessage-Ada, Zoë Åberg-Łukas-0900-0901-2", readable_key(out[0].id_key));
  // The newest message alone is over the limit: it is kept as far as it fits.
  EXPECT_EQ(1500u, count_code_points(out[0].text));
  const std::string start = "CONVERSATION with Ada, " + long_name +
                            " (2 messages, 09:00-09:01):\n  (1 earlier message cut)\n  " +
                            long_name + ": éé";
  EXPECT_EQ(0u, out[0].text.rfind(start, 0)) << out[0].text;
}

// A conversation over the limit shows its newest messages whole, below a
// note of how many earlier ones were cut.
TEST(ThreadSignals, ALongConversationKeepsItsNewestMessagesWhole) {
  std::vector<Observation> in;
  for (int i = 0; i < 6; ++i) {
    const std::string text = std::to_string(i) + std::string(400, 'x');
    in.push_back(make("imessage", "Ada", text, "2026-04-05T09:0" + std::to_string(i) + ":00"));
  }
  const std::vector<Observation> out = thread_signals(in);
  ASSERT_EQ(1u, out.size());
  const std::string x400(400, 'x');
  const std::string expected =
      "CONVERSATION with Ada (6 messages, 09:00-09:05):\n"
      "  (3 earlier messages cut)\n"
      "  Ada: 3" +
      x400 + "\n  Ada: 4" + x400 + "\n  Ada: 5" + x400;
  EXPECT_EQ(expected, out[0].text);

  // Within the limit nothing is cut.
  in.resize(3);
  EXPECT_EQ(std::string::npos, thread_signals(in).at(0).text.find("cut)"));
}

TEST(ThreadSignals, AConversationGetsANewKeyWheneverItsTextChanges) {
  const std::vector<Observation> two = {
      make("imessage", "Ada", "one", "2026-04-05T09:00:10"),
      make("imessage", "You", "two", "2026-04-05T09:00:20"),
  };
  std::vector<Observation> grown = two;
  grown.push_back(make("imessage", "Ada", "three", "2026-04-05T09:00:30"));
  // The oldest message has left the live window and a new one came in the
  // same minute: same size, same minutes, other words.
  const std::vector<Observation> moved = {two[1], grown[2]};
  const std::string key = thread_signals(two).at(0).id_key;
  EXPECT_EQ(key, thread_signals(two).at(0).id_key);  // a repeat is still a repeat
  EXPECT_NE(key, thread_signals(grown).at(0).id_key);
  EXPECT_NE(key, thread_signals(moved).at(0).id_key);
  EXPECT_EQ("thread-imessage-Ada-0900-0900-3", readable_key(thread_signals(grown).at(0).id_key));

  // A conversation that grows over minutes changes its key as before.
  std::vector<Observation> later = two;
  later.push_back(make("imessage", "Ada", "four", "2026-04-05T09:04:00"));
  EXPECT_EQ("thread-imessage-Ada-0900-0904-3", readable_key(thread_signals(later).at(0).id_key));
}

TEST(ThreadSignals, UnreadableTimesAreNeverMerged) {
  const std::vector<Observation> out = thread_signals({
      make("imessage", "Ada", "bad", "yesterday"),
      make("imessage", "Ada", "good", "2026-04-05T09:00:00"),
  });
  EXPECT_EQ((std::vector<std::string>{"imessage-2026-04-05T09:00:00", "imessage-yesterday"}),
            keys(out));
}

}  // namespace
}  // namespace halvora

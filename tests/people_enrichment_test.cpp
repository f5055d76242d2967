#include "halvora/upkeep/people_enrichment.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/fake_gws.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sqlite_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeGws;
using testing::read_text;
using testing::write_text;

constexpr const char* kSchema =
    "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME TEXT, "
    "ZORGANIZATION TEXT, ZNICKNAME TEXT);"
    "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER TEXT);"
    "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZADDRESS TEXT);";

class PeopleEnrichmentTest : public ::testing::Test {
 protected:
  void add_account(const std::string& name, const std::string& rows) {
    const fs::path dir = tmp_.path() / "Library/Application Support/AddressBook/Sources" / name;
    fs::create_directories(dir);
    const testing::SqliteDb db = testing::open_writable_db(dir / "AddressBook-v22.abcddb");
    testing::exec_sql(db.get(), std::string(kSchema) + rows);
  }
  void page(const std::string& slug, const std::string& text) {
    write_text(config_.WIKI_DIR / "people" / (slug + ".md"), text);
  }
  std::string page(const std::string& slug) const {
    return read_text(config_.WIKI_DIR / "people" / (slug + ".md"));
  }

  testing::TempDir tmp_;
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
  AddressBook book_{tmp_.path()};
  EnrichmentOptions no_gmail_{false};
};

TEST_F(PeopleEnrichmentTest, AppendsAddressBookDetailsAndLeavesEverythingElse) {
  add_account("one",
              "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park', 'Park Labs', NULL),"
              " (2, 'Sam', 'Lee', NULL, NULL), (3, 'Sam', 'Ortiz', NULL, NULL),"
              " (4, 'Cy', NULL, NULL, NULL), (5, 'Ben', 'Stone', NULL, NULL),"
              " (6, 'Deborah', 'Quist', NULL, 'Dee'), (7, NULL, NULL, NULL, NULL);"
              "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+1 415 555 1234'), (2, 4, '555 0100'),"
              " (3, 5, '555 0199'), (4, 6, '555 0111');"
              "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'ada@park.io'), (2, 4, 'cy@x.org'),"
              " (3, 6, 'dee@q.net');");
  add_account("two",
              "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', 'Park', 'Park Labs', NULL);"
              "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'Ada.P@gmail.com'), (2, 1, 'ada@park.io');");
  page("ada-park",
       "---\ntitle: Ada\nemail: old@x.com\nphone: (415) 555-1234\ntags: [a]\nzip: \"02139\"\n"
       "note: Zo\xc3\xab\n---\n\n\n# Ada Park\n\nMet at the \xe2\x80\x94 fair.\n");
  page("sam", "# Sam\n\nTwo people share this name.\n");
  page("me", "---\nself: true\n---\n# Ada Park\n");
  page("broken", "---\ntitle: [unclosed\n---\n# Ben Stone\n");
  page("listed", "---\n- a\n- b\n---\n# Ben Stone\n");
  page("cy", "\n\n# Cy (Neighbour)\n");
  std::string aliases = "---\naliases:\n";
  for (int i = 0; i < 10000; ++i) aliases += "  - alias number " + std::to_string(i) + "\n";
  page("quist", aliases + "  - Dee\n---\n# D. Quist\n");
  page("_draft", "# Ada Park\n");
  page("odd-aliases", "---\naliases: {nick: Dee}\n---\n# Nobody Known\n");  // not a list: none

  const std::string untouched[] = {page("sam"), page("me"), page("broken"), page("listed"),
                                   page("odd-aliases")};
  const EnrichmentReport report = enrich_people_pages(env_, book_, no_gmail_);

  EXPECT_EQ(page("ada-park"),
            "---\ntitle: Ada\ntags:\n  - a\nzip: \"02139\"\nnote: Zo\xc3\xab\n"
            "emails:\n  - old@x.com\n  - ada@park.io\n  - Ada.P@gmail.com\n"
            "phones:\n  - (415) 555-1234\ncompany: Park Labs\n---\n"
            "# Ada Park\n\nMet at the \xe2\x80\x94 fair.\n");
  EXPECT_EQ(page("cy"), "---\nemails:\n  - cy@x.org\nphones:\n  - 555 0100\n---\n\n# Cy (Neighbour)\n");
  EXPECT_NE(page("quist").find("emails:\n  - dee@q.net\nphones:\n  - 555 0111\n---\n# D. Quist\n"),
            std::string::npos);
  EXPECT_EQ((std::vector<std::string>{page("sam"), page("me"), page("broken"), page("listed"),
                                      page("odd-aliases")}),
            std::vector<std::string>(std::begin(untouched), std::end(untouched)));
  EXPECT_EQ(page("_draft"), "# Ada Park\n");

  EXPECT_EQ(report.pages_scanned, 8);
  EXPECT_EQ(report.pages_changed, 3);
  EXPECT_EQ(report.ambiguous, std::vector<std::string>{"sam"});
  EXPECT_EQ(report.brief(), "enrich: enriched 3 page(s), 1 ambiguous match(es)");
  ASSERT_EQ(report.changes.size(), 3u);
  EXPECT_EQ(report.changes[0].brief(),
            "ada-park: +email ada@park.io, Ada.P@gmail.com; +company Park Labs");
  EXPECT_EQ(report.changes[0].sources, std::vector<std::string>{"macos"});

  // A second pass finds nothing new to add.
  const EnrichmentReport again = enrich_people_pages(env_, book_, no_gmail_);
  EXPECT_EQ(again.pages_changed, 0);
  EXPECT_EQ(again.brief(), "enrich: 1 ambiguous match(es)");
  fs::remove(config_.WIKI_DIR / "people/sam.md");
  EXPECT_EQ(enrich_people_pages(env_, book_, no_gmail_).brief(),
            "enrich: 7 pages scanned, no changes");
}

TEST_F(PeopleEnrichmentTest, GmailGivesTheAddressesOfHeaderEntriesThatNameThePerson) {
  FakeGws gws;
  gws.answer("gmail users messages list",
             json::parse(R"({"messages": [{"id": "m1", "threadId": "t1"}, {"id": "m2", "threadId": "t1"},
                                          {"id": "m3", "threadId": "t2"}, {"threadId": "t3"},
                                          {"id": "m4"}, {"id": "m5"}]})"));
  const auto message = [&](const char* id, json::array headers) {
    gws.answer("gmail users messages get",
               json::object{{"payload", json::object{{"headers", std::move(headers)}}}},
               json::object{{"id", id}});
  };
  const auto header = [](const char* name, const char* value) {
    return json::object{{"name", name}, {"value", value}};
  };
  message("m1", {header("From", "Rita Moreno <rita@x.com>"), header("To", "me <me@y.com>"),
                 header("cc", "Rita M <rm@z.com>")});
  message("m2", {header("From", "Rita Moreno <second@x.com>")});
  message("m3", {header("TO", "rita moreno <RITA@x.com>, Bob <bob@b.com>"),
                 header("Subject", "Rita Moreno <subject@x.com>")});
  message("m4", {header("From", "\"Moreno, Rita\" <rm2@work.com>"),
                 header("Cc", "Moreno Rita (work) r.m@work.com")});
  page("rita-moreno", "---\nemails: [known@x.com]\n---\n# Rita Moreno\n");
  page("bo", "# Bo\n");                             // too short to search for
  page("has-email", "---\nemail: h@x.com\n---\n# Has Email\n");  // never looked up

  const EnrichmentReport report = enrich_people_pages(env_, book_);

  EXPECT_EQ(page("rita-moreno"),
            "---\nemails:\n  - known@x.com\n  - rita@x.com\n  - r.m@work.com\n---\n# Rita Moreno\n");
  ASSERT_EQ(report.changes.size(), 1u);
  EXPECT_EQ(report.changes[0].sources, std::vector<std::string>{"gmail"});
  const auto lists = gws.calls_of("gmail users messages list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (std::vector<std::string>{
                          "gmail", "users", "messages", "list", "--params",
                          R"({"userId": "me", "q": "Rita Moreno", "maxResults": 8})"}));
  std::vector<std::string> fetched;
  for (const auto& call : gws.calls_of("gmail users messages get")) {
    EXPECT_EQ(testing::params_of(call).at("format"), "full");
    fetched.emplace_back(testing::params_of(call).at("id").as_string());
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"m1", "m3", "m4", "m5"}));
}

TEST_F(PeopleEnrichmentTest, FailingOrMissingGmailFindsNothingAndTheRunGoesOn) {
  add_account("one",
              "INSERT INTO ZABCDRECORD VALUES (1, 'Cy', NULL, NULL, NULL);"
              "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '555 0100');");
  page("cy", "# Cy\n");
  page("rita-moreno", "# Rita Moreno\n");
  FakeGws gws;
  const json::value rules[] = {
      json::parse(R"([{"words": "gmail users messages list", "sleep_ms": 5000}])"),
      json::parse(R"([{"words": "gmail users messages list", "exit": 1, "stderr": "auth"}])"),
      json::parse(R"([{"words": "gmail users messages list", "stdout_text": "not json"}])"),
      json::parse(R"([{"words": "gmail users messages list", "stdout": {"messages": [{"id": "m1"}]}},
                      {"words": "gmail users messages get", "stdout_text": "{broken"}])"),
  };
  const EnrichmentOptions quick{true, std::chrono::milliseconds(300)};
  for (const json::value& rule : rules) {
    gws.set_rules(rule.as_array());
    EXPECT_TRUE(lookup_gmail_for_name(runner_, "Rita Moreno", quick).empty()) << rule;
  }
  gws.uninstall();
  const EnrichmentReport report = enrich_people_pages(env_, book_, quick);
  EXPECT_EQ(report.pages_changed, 1);
  EXPECT_EQ(page("rita-moreno"), "# Rita Moreno\n");
  EXPECT_EQ(page("cy"), "---\nphones:\n  - 555 0100\n---\n\n# Cy\n");
}

}  // namespace
}  // namespace halvora

#include "halvora/upkeep/goals_file.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_text;
using testing::write_text;

// The user's sections hold text of their own, a checkbox among it, and
// Windows line ends; none of it may change.
constexpr const char* kGoals =
    "# Goals\n\n"
    "## Standing context\n\nI coach the under-12s on Saturdays.\r\n- [ ] renew the Pitch Permit\n\n"
    "## Automations\n\nWhen a dentist e-mail arrives, add it to my calendar.\n\n"
    "## Tasks\n\n- [ ] Send the invoice to Acme\n- [ ] send the invoice to Brill\n\n"
    "## Waiting for\n\n- [ ] Ada to send the contract\n\n"
    "## Recurring\n\nWater the plants   \n";

class GoalsFileTest : public ::testing::Test {
 protected:
  int apply(const char* update) {
    return apply_tasks_update(wiki_, clock_, json::parse(update).as_object());
  }
  fs::path goals() const { return wiki_ / "goals.md"; }

  testing::TempDir tmp_;
  fs::path wiki_ = tmp_.path();
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
};

TEST_F(GoalsFileTest, AppliesTheFourListsByLocalEditsAndLeavesUserSectionsAlone) {
  write_text(goals(), kGoals);
  EXPECT_EQ(apply(R"({"add_tasks": ["  Book the dentist ", "RENEW THE PITCH PERMIT", "Call Sam", ""],
                      "complete_tasks": ["the invoice to", "nothing like this"],
                      "add_waiting": ["Refund from the airline"],
                      "resolve_waiting": ["ada to SEND"],
                      "unknown_key": [1]})"),
            5);
  EXPECT_EQ(read_text(goals()),
            "# Goals\n\n"
            "## Standing context\n\nI coach the under-12s on Saturdays.\r\n- [ ] renew the Pitch "
            "Permit\n\n"
            "## Automations\n\nWhen a dentist e-mail arrives, add it to my calendar.\n\n"
            "## Tasks\n\n- [x] Send the invoice to Acme\n- [ ] send the invoice to Brill\n\n"
            "- [ ] Book the dentist\n\n- [ ] Call Sam\n\n"
            "## Waiting for\n\n- [x] Ada to send the contract\n\n"
            "- [ ] Refund from the airline\n\n"
            "## Recurring\n\nWater the plants   \n");
  const std::string log = read_text(wiki_ / "log.md");
  EXPECT_NE(log.find("goals \xe2\x80\x94 updated 5 item(s) in goals.md"), std::string::npos) << log;
}

TEST_F(GoalsFileTest, PlacesItemsByHeadingWhereverItStands) {
  struct Case {
    const char* name;
    const char* before;
    const char* update;
    const char* after;
  };
  const Case cases[] = {
      {"no waiting heading: appended at the end", "# Goals\n\n## Tasks\n\n\n",
       R"({"add_tasks": ["Pay rent"]})", "# Goals\n\n## Tasks\n- [ ] Pay rent\n"},
      {"heading twice: before each", "## Waiting for\nA\n## Waiting for\n",
       R"({"add_tasks": ["X"]})", "- [ ] X\n\n## Waiting for\nA\n- [ ] X\n\n## Waiting for\n"},
      {"no recurring heading: waiting appended", "## Waiting for\n- [ ] a\n",
       R"({"add_waiting": ["b"]})", "## Waiting for\n- [ ] a\n- [ ] b\n"},
      {"a ticked item is never matched again", "- [x] call mum\n  - [ ] call mum today\n",
       R"({"complete_tasks": ["call mum"]})", "- [x] call mum\n  - [x] call mum today\n"},
  };
  for (const Case& c : cases) {
    write_text(goals(), c.before);
    EXPECT_EQ(apply(c.update), 1) << c.name;
    EXPECT_EQ(read_text(goals()), c.after) << c.name;
  }
}

TEST_F(GoalsFileTest, WritesNothingWhenNothingChangesOrTheUpdateIsBad) {
  write_text(goals(), kGoals);
  EXPECT_EQ(apply(R"({"add_tasks": ["send the INVOICE to acme"], "complete_tasks": ["zzz"]})"), 0);
  const char* bad[] = {R"({"add_tasks": ["ok", 5]})", R"({"complete_tasks": "not a list"})",
                       R"({"add_waiting": [null]})"};
  for (const char* update : bad) EXPECT_THROW(apply(update), std::invalid_argument) << update;
  EXPECT_EQ(read_text(goals()), kGoals);
  EXPECT_FALSE(fs::exists(wiki_ / "log.md"));

  // Empty lists do not even read the file (here a folder, which cannot be).
  fs::remove(goals());
  fs::create_directory(goals());
  EXPECT_EQ(apply(R"({"add_tasks": [], "complete_tasks": null})"), 0);
  EXPECT_THROW(apply(R"({"add_tasks": ["x"]})"), std::runtime_error);
}

TEST_F(GoalsFileTest, AMissingFileIsNeverCreated) {
  EXPECT_EQ(apply(R"({"add_tasks": ["x"]})"), 0);
  EXPECT_FALSE(fs::exists(goals()));
}

}  // namespace
}  // namespace halvora

#include "halvora/wiki/identity_guard.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace halvora {
namespace {

struct GuardCase {
  const char* label;
  bool self_page;
  std::string old_text;
  std::string new_text;
  std::string expected;
  std::vector<std::string> restored;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

const std::string kAda = "---\nself: true\nname: Ada\nemail: ada@x.io\n---\n# Ada\nv1\n";

std::vector<GuardCase> guard_cases() {
  return {
      {"SelfPageEntriesReplacedWhereTheModelPutThem", true, kAda,
       "---\nname: Ada P.\nemail: evil@x.io\nself: true\ntags: [a]\n---\n# Ada\nv2\n",
       "---\nname: Ada P.\nself: true\nemail: ada@x.io\ntags: [a]\n---\n# Ada\nv2\n",
       {"email"}},
      {"DroppedSelfMarkerComesBack", true, kAda, "---\nname: Ada\n---\n# Ada\nv2\n",
       "---\nself: true\nemail: ada@x.io\nname: Ada\n---\n# Ada\nv2\n", {"self", "email"}},
      {"ListsBlockTextsAndQuotedKeys", true,
       "---\r\nself: true\r\nemails:\r\n- a@x.io\r\n- b@x.io\r\nphones:\r\n  - '+1 555'\r\n---\r\n",
       "---\n\"emails\":\n  - evil@x.io\n\n  - more@x.io\nnote: |\n  line\n\n  line2\n"
       "'phone' : 1\nself: true\n---\nbody\n",
       "---\nself: true\r\nemails:\r\n- a@x.io\r\n- b@x.io\r\nphones:\r\n  - '+1 555'\r\n"
       "note: |\n  line\n\n  line2\n---\nbody\n",
       {"emails", "phone", "phones"}},
      {"SameValuesPassAsWritten", true, kAda,
       "---\nemail: ada@x.io   # work\nself: true\nname: Bo\n---\n# Bo\n",
       "---\nemail: ada@x.io   # work\nself: true\nname: Bo\n---\n# Bo\n", {}},
      {"QuotedTrueIsNotTheSameValue", true, "---\nself: true\n---\n", "---\nself: 'true'\n---\n",
       "---\nself: true\n---\n", {"self"}},
      {"LastOfRepeatedKeysCounts", true, kAda,
       "---\nself: true\nemail: ada@x.io\nemail: evil@x.io\n---\n",
       "---\nself: true\nemail: ada@x.io\n---\n", {"email"}},
      {"AliasIntoAGuardedKey", true, kAda, "---\nwork: &w evil@x.io\nself: true\nemail: *w\n---\n",
       "---\nwork: &w evil@x.io\nself: true\nemail: ada@x.io\n---\n", {"email"}},
      {"UnparsableYamlIsEditedIntoShape", true, kAda, "---\nself: [true\nemail: e\n---\nbody\n",
       "---\nself: true\nemail: ada@x.io\n---\nbody\n", {"self", "email"}},
      {"FlowMappingFallsBackToTheOldBlock", true, kAda,
       "---\n{self: true, email: evil@x.io, tags: [x]}\n---\n# Ada\nv2\n",
       "---\nself: true\nname: Ada\nemail: ada@x.io\n---\n# Ada\nv2\n", {"email"}},
      {"NoFrontmatterGetsTheOldBlockBack", true,
       "---\nself: true\n---\n\n# Ada\nold\n", "\n\n# Ada\nnew\n",
       "---\nself: true\n---\n\n# Ada\nnew\n", {}},
      {"OtherPageMayNotClaimSelf", false, "",
       "---\nself: true\nemail: bob@x.io\n---\n# Bob\n", "---\nemail: bob@x.io\n---\n# Bob\n",
       {"self"}},
      {"OtherPageKeepsItsOwnSelfValue", false, "---\nself: false\n---\n# Bob\n",
       "---\nself: yes\nemail: b@x.io\n---\n# Bob\nv2\n",
       "---\nself: false\nemail: b@x.io\n---\n# Bob\nv2\n", {"self"}},
      {"OtherPageMayChangeItsIdentityFields", false, "---\nemail: a@x.io\n---\n",
       "---\nemail: b@x.io\npreferred_name: B\n---\n", "---\nemail: b@x.io\npreferred_name: B\n---\n",
       {}},
      {"BlockLeftEmptyGoes", false, "", "---\nself: true\n---\n# Eve\n", "# Eve\n", {"self"}},
      {"EveryBlockTheReaderWouldSeeGoes", false, "",
       "---\n{self: true}\n---\n---\nself: true\n---\n# Eve\n", "# Eve\n", {"self"}},
  };
}

class GuardIdentity : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardIdentity, KeepsTheOldIdentityAndTheRestOfTheNewText) {
  const GuardCase& c = GetParam();
  const GuardedText got = guard_identity(c.new_text, c.old_text, c.self_page);
  EXPECT_EQ(c.expected, got.text);
  EXPECT_EQ(c.restored, got.restored);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardIdentity, ::testing::ValuesIn(guard_cases()),
                         [](const ::testing::TestParamInfo<GuardCase>& param) {
                           return std::string(param.param.label);
                         });

TEST(GuardIdentitySafety, AliasBombIsNeverExpanded) {
  // Nine levels of ten-fold aliases: a billion leaves if compared in full.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  const std::string old_text = "---\nself: true\nemails: [a@x.io]\n---\n";
  const GuardedText got =
      guard_identity("---\nself: true\n" + yaml + "emails: *a9\n---\nbody\n", old_text, true);
  EXPECT_EQ("---\nself: true\nemails: [a@x.io]\n---\nbody\n", got.text);
  EXPECT_EQ(std::vector<std::string>{"emails"}, got.restored);
}

}  // namespace
}  // namespace halvora

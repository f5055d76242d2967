// The link sweep on small wikis in temporary folders: the catalog, one body,
// the whole sweep with its report, broken links, and hostile pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvora/wiki/link_sweep.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

Entity entity(std::string slug, std::string title, std::vector<std::string> phrases) {
  return Entity{std::move(slug), "projects", std::move(title), std::move(phrases)};
}

std::string linked(std::string_view body, const std::vector<Entity>& catalog,
                   std::string_view self_slug = {}) {
  return linkify_body(body, catalog, self_slug).first;
}

class LinkSweepWiki : public ::testing::Test {
 protected:
  void page(const std::string& relative, const std::string& text) {
    write_text(tmp_ / relative, text);
  }
  std::string text(const std::string& relative) { return read_text(tmp_ / relative); }

  testing::TempDir tmp_;
};

TEST_F(LinkSweepWiki, CatalogTakesTitlesSlugsAndAliasesOfPeopleThenProjects) {
  page("projects/acme.md", "---\naliases: [Acme Corp, ACME, ab, '  Acme Inc ', 42, '']\n---\n# Acme\n");
  page("people/ada-park.md", "Intro line\n  # Ada Park  \n# Later\n");
  page("people/bo-li.md", "no heading\n");
  page("people/me.md", "---\nself: true\n---\n# Me Myself\n");
  page("people/quoted.md", "---\nself: 'true'\n---\n# Quoted Self\n");
  page("people/.hidden.md", "# Hidden\n");
  page("people/_draft.md", "# Draft\n");
  page("people/xy.md", "# XY\n");  // no phrase of three characters
  page("people/notes.txt", "# Not A Page\n");
  page("events/2026-01-01/acme-call.md", "# Acme Call\n");

  const std::vector<Entity> catalog = build_catalog(tmp_.path());
  ASSERT_EQ(4u, catalog.size());
  EXPECT_EQ("ada-park", catalog[0].slug);
  EXPECT_EQ("people", catalog[0].category);
  EXPECT_EQ("Ada Park", catalog[0].title);
  EXPECT_EQ((std::vector<std::string>{"Ada Park"}), catalog[0].phrases);
  EXPECT_EQ("Bo Li", catalog[1].title);
  EXPECT_EQ((std::vector<std::string>{"Bo Li"}), catalog[1].phrases);
  EXPECT_EQ("quoted", catalog[2].slug);  // `self` as text is no self-page
  EXPECT_EQ("acme", catalog[3].slug);
  EXPECT_EQ("projects", catalog[3].category);
  EXPECT_EQ((std::vector<std::string>{"Acme", "Acme Corp", "Acme Inc"}), catalog[3].phrases);
}

TEST_F(LinkSweepWiki, TheSelfPageNamedBySettingIsNoTarget) {
  page("people/sam-doe.md", "# Sam Doe\n");
  page("projects/acme.md", "# Acme\n\nRun by Sam Doe.\n");
  EXPECT_EQ(1u, build_catalog(tmp_.path(), "sam-doe").size());
  EXPECT_EQ(0, linkify_wiki(tmp_.path(), false, "sam-doe").links_added);
  EXPECT_EQ("# Acme\n\nRun by Sam Doe.\n", text("projects/acme.md"));
}

TEST_F(LinkSweepWiki, MalformedFrontmatterCountsAsEmpty) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"not-yaml", "---\naliases: [unclosed\n  : : :\n---\n# Not Yaml\n"},
      {"a-list", "---\n- one\n- two\n---\n# A List\n"},
      {"scalar", "---\njust text\n---\n# Scalar\n"},
      {"aliases-text", "---\naliases: Other Name\n---\n# Aliases Text\n"},
      {"aliases-map", "---\naliases: {a: Other Name}\n---\n# Aliases Map\n"},
      {"unclosed", "---\naliases: [Other Name]\n# Unclosed\n"},
  };
  for (const auto& [slug, text] : pages) page("people/" + slug + ".md", text);
  const std::vector<Entity> catalog = build_catalog(tmp_.path());
  ASSERT_EQ(pages.size(), catalog.size());
  for (const Entity& entity : catalog) {
    ASSERT_EQ(1u, entity.phrases.size()) << entity.slug;
    EXPECT_EQ(entity.title, entity.phrases[0]) << entity.slug;
  }
  EXPECT_EQ("Unclosed", catalog[5].title);  // no block: its lines are body
}

TEST(LinkifyBody, FirstFreeMentionOfEachEntityBecomesALink) {
  const std::vector<Entity> catalog = {
      entity("acme", "Acme", {"Acme"}),
      entity("acme-robotics", "Acme Robotics", {"Acme Robotics"}),
      entity("ada-park", "Ada Park", {"Ada Park", "Ada"}),
      entity("cpp-guild", "C++", {"C++"}),
      entity("ab-lab", "a.b", {"a.b"}),
      entity("x-team", "(x)", {"(x)"}),
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"we met acme", "we met [[acme]]"},
      {"we met Acme", "we met [[acme|Acme]]"},
      {"Acme, acme and ACME", "[[acme|Acme]], acme and ACME"},
      {"see [[Acme]] and Acme", "see [[Acme]] and Acme"},
      {"see [[ACME | the firm]] and Acme", "see [[ACME | the firm]] and Acme"},
      {"Acme Robotics, then Acme", "[[acme-robotics|Acme Robotics]], then [[acme|Acme]]"},
      {"Acme Robotics only", "[[acme-robotics|Acme Robotics]] only"},
      {"`Acme` and ```\nAcme\n``` and [Acme](http://a) and Acme",
       "`Acme` and ```\nAcme\n``` and [Acme](http://a) and [[acme|Acme]]"},
      {"Acmes Acme2 Acme_ xAcme", "Acmes Acme2 Acme_ xAcme"},
      {"Acme's robots", "[[acme|Acme]]'s robots"},
      {"(Acme.)", "([[acme|Acme]].)"},
      {"Ada Park and Ada", "[[ada-park|Ada Park]] and Ada"},
      {"I write C++.", "I write [[cpp-guild|C++]]."},
      {"C++x and axb", "C++x and axb"},
      {"a.b and (x) here", "[[ab-lab|a.b]] and [[x-team|(x)]] here"},
      {"Café Acme", "Café [[acme|Acme]]"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(expected, linked(body, catalog)) << body;

  const auto [text, counts] = linkify_body("Acme Robotics with Ada and Acme", catalog);
  EXPECT_EQ((std::map<std::string, int>{{"acme", 1}, {"acme-robotics", 1}, {"ada-park", 1}}),
            counts);
}

TEST(LinkifyBody, NeverLinksThePageToItself) {
  const std::vector<Entity> catalog = {entity("acme", "Acme", {"Acme"}),
                                       entity("bolt", "Bolt", {"Bolt"})};
  EXPECT_EQ("Acme uses [[bolt|Bolt]]", linked("Acme uses Bolt", catalog, "acme"));
}

TEST(LinkifyBody, CaseIsIgnoredBeyondAscii) {
  const std::vector<Entity> catalog = {entity("zoe", "Zoë Ørsted", {"Zoë Ørsted", "Юлия"})};
  EXPECT_EQ("[[zoe|ZOË ØRSTED]]", linked("ZOË ØRSTED", catalog));
  EXPECT_EQ("[[zoe|юлия]]", linked("юлия", catalog));
}

TEST(FoldCase, FoldsTheCapitalsOfEachBlockAndKeepsEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ada PARK_9 [[X]]", "ada park_9 [[x]]"},
      {"\u00C0\u00C9\u00DE \u00D7 \u00DF\u00E9", "\u00E0\u00E9\u00FE \u00D7 \u00DF\u00E9"},
      {"\u0100\u0101\u0132\u0139\u013A\u014A\u0178\u017D", "\u0101\u0101\u0133\u013A\u013A\u014B\u00FF\u017E"},
      {"\u0386\u0388\u038C\u038E\u0391\u03A3\u03AB\u03A2",
       "\u03AC\u03AD\u03CC\u03CD\u03B1\u03C3\u03CB\u03A2"},
      {"\u0400\u040F\u0410\u042F\u0430\u0460", "\u0450\u045F\u0430\u044F\u0430\u0460"},
      // Characters of three and four bytes, and bytes that are no UTF-8.
      {"\u20AC\U0001F600 \xC3 \xFF\xC3\x28 \xC4", "\u20AC\U0001F600 \xC3 \xFF\xC3\x28 \xC4"},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(folded, fold_case(text)) << text;
}

TEST(LinkifyBody, HostileBodiesAreLinkedByTheSameRules) {
  const std::vector<Entity> catalog = {entity("acme", "Acme", {"Acme"})};
  const std::vector<std::pair<std::string, std::string>> cases = {
      // An unclosed fence protects nothing.
      {"```\nAcme", "```\n[[acme|Acme]]"},
      {"```a``` ``` Acme", "```a``` ``` [[acme|Acme]]"},
      // A broken link is plain text. A link is read from its first "[[" to
      // its first "]]", so a link written inside another names the outer
      // target and counts for no entity.
      {"[[broken Acme", "[[broken [[acme|Acme]]"},
      {"[[a [[Acme]] b]] Acme", "[[a [[Acme]] b]] [[acme|Acme]]"},
      {"[[x|y|Acme]] Acme", "[[x|y|Acme]] [[acme|Acme]]"},
      {"[Acme]\n(url) Acme", "[[[acme|Acme]]]\n(url) Acme"},
      {"[a](Acme) Acme", "[a](Acme) [[acme|Acme]]"},
      {"`` Acme ``", "`` Acme ``"},
      {std::string(20000, '[') + " Acme", std::string(20000, '[') + " [[acme|Acme]]"},
  };
  for (const auto& [body, expected] : cases) {
    const std::string once = linked(body, catalog);
    EXPECT_EQ(expected, once) << body.substr(0, 40);
    EXPECT_EQ(once, linked(once, catalog)) << body.substr(0, 40);
  }
}

TEST_F(LinkSweepWiki, SweepLinksEveryKindOfPageAndKeepsFrontmatterByteForByte) {
  const std::string odd_frontmatter = "---  \r\ntitle: x\n# not a heading\n---\n\n\n";
  page("people/me.md", "---\nself: true\n---\n# Sam Doe\n\nI run Acme.\n");
  page("people/ada-park.md", odd_frontmatter + "# Ada Park\n\nAda Park joined Acme.\n");
  page("projects/acme.md", "# Acme\n\nAcme is run by Sam Doe and Ada Park.\n");
  page("goals.md", "# Goals\n\nHelp Ada Park.\n");
  page("log.md", "Acme\n");
  page("Index.md", "Acme\n");
  page("CLAUDE.md", "Acme\n");
  page("_notes.md", "Acme\n");
  page("events/2026-01-02/kickoff.md", "# Kickoff\n\nacme kickoff with Ada Park.\n");
  page("events/2026-01-02/.draft.md", "Acme\n");

  const LinkifyReport report = linkify_wiki(tmp_.path());
  EXPECT_EQ(5, report.pages_scanned);
  EXPECT_EQ(5, report.pages_changed);
  EXPECT_EQ(6, report.links_added);
  EXPECT_EQ((std::map<std::string, int>{{"acme", 3}, {"ada-park", 3}}), report.links_by_slug);
  EXPECT_TRUE(report.broken_refs.empty());

  EXPECT_EQ("---\nself: true\n---\n# Sam Doe\n\nI run [[acme|Acme]].\n", text("people/me.md"));
  EXPECT_EQ(odd_frontmatter + "# Ada Park\n\nAda Park joined [[acme|Acme]].\n",
            text("people/ada-park.md"));
  EXPECT_EQ("# Acme\n\nAcme is run by Sam Doe and [[ada-park|Ada Park]].\n",
            text("projects/acme.md"));
  EXPECT_EQ("# Goals\n\nHelp [[ada-park|Ada Park]].\n", text("goals.md"));
  EXPECT_EQ("# Kickoff\n\n[[acme]] kickoff with [[ada-park|Ada Park]].\n",
            text("events/2026-01-02/kickoff.md"));
  for (const char* untouched : {"log.md", "Index.md", "CLAUDE.md", "_notes.md",
                                "events/2026-01-02/.draft.md"}) {
    EXPECT_EQ("Acme\n", text(untouched)) << untouched;
  }

  const LinkifyReport again = linkify_wiki(tmp_.path());
  EXPECT_EQ(5, again.pages_scanned);
  EXPECT_EQ(0, again.pages_changed);
  EXPECT_EQ("linkify: 5 pages scanned, no changes", again.brief());
}

TEST_F(LinkSweepWiki, DryRunReportsTheSameAndWritesNothing) {
  page("projects/acme.md", "# Acme\n\nSee [[missing]].\n");
  page("people/ada-park.md", "# Ada Park\n\nAcme.\n");
  const fs::file_time_type before = fs::last_write_time(tmp_ / "people/ada-park.md");

  const LinkifyReport dry = linkify_wiki(tmp_.path(), true);
  EXPECT_EQ("# Ada Park\n\nAcme.\n", text("people/ada-park.md"));
  EXPECT_EQ(before, fs::last_write_time(tmp_ / "people/ada-park.md"));

  const LinkifyReport real = linkify_wiki(tmp_.path());
  EXPECT_EQ("# Ada Park\n\n[[acme|Acme]].\n", text("people/ada-park.md"));
  for (const LinkifyReport* report : {&dry, &real}) {
    EXPECT_EQ(2, report->pages_scanned);
    EXPECT_EQ(1, report->pages_changed);
    EXPECT_EQ(1, report->links_added);
    EXPECT_EQ((std::map<std::string, int>{{"acme", 1}}), report->links_by_slug);
    EXPECT_EQ(1u, report->broken_refs.size());
  }
}

TEST_F(LinkSweepWiki, UnreadableAndUnwritablePagesAreSkippedAndLogged) {
  page("projects/acme.md", "# Acme\n");
  page("people/bad-bytes.md", "Acme \xff\xfe here\n");
  fs::create_directories(tmp_ / "people" / "folder.md");
  // Too long a name for the writer's temporary file beside it.
  const std::string long_name = std::string(250, 'n') + ".md";
  page("people/" + long_name, "Acme\n");
  testing::LogCapture log;

  const LinkifyReport report = linkify_wiki(tmp_.path());
  EXPECT_EQ(3, report.pages_scanned);
  EXPECT_EQ(1, report.pages_changed);  // the one that could not be written
  EXPECT_EQ(1, report.links_added);
  EXPECT_EQ("Acme \xff\xfe here\n", text("people/bad-bytes.md"));
  EXPECT_EQ("Acme\n", text("people/" + long_name));
  EXPECT_NE(std::string::npos, log.text().find("linkify: skipped people/bad-bytes.md: not UTF-8"));
  EXPECT_NE(std::string::npos, log.text().find("linkify: failed to write people/nnnn"));
}

TEST_F(LinkSweepWiki, ManyAliasesOnOnePageAllCount) {
  std::string aliases = "---\naliases:\n";
  for (int i = 0; i < 10000; ++i) aliases += "  - Alias " + std::to_string(i) + "\n";
  page("people/many.md", aliases + "---\n# Many\n");
  page("projects/note.md", "# Note\n\nAbout alias 9999 and Alias 42.\n");

  const std::vector<Entity> catalog = build_catalog(tmp_.path());
  ASSERT_EQ(2u, catalog.size());
  EXPECT_EQ(10001u, catalog[0].phrases.size());
  const LinkifyReport report = linkify_wiki(tmp_.path());
  EXPECT_EQ(1, report.links_added);
  EXPECT_EQ("# Note\n\nAbout [[many|alias 9999]] and Alias 42.\n", text("projects/note.md"));
}

TEST_F(LinkSweepWiki, BrokenRefsNameLinksToNoPersonOrProject) {
  page("people/ada-park.md",
       "---\naliases: [The Captain]\n---\n# Ada Park\n[[Nobody]] [[ Ada Park ]] [[ADA_PARK]] "
       "[[the-captain]] [[kickoff]] [[goals]] [[Hidden Page]] [[.hidden]] [[me]] [[***]]\n");
  page("people/me.md", "---\nself: true\n---\n# Sam Doe\n");
  page("people/.hidden.md", "# Hidden Page\n[[ghost]]\n");
  page("projects/acme.md", "# Acme\n[[Sam Doe|me]] [[zed]] [[a]]\n");
  page("events/2026-01-02/kickoff.md", "[[ghost]]\n");
  page("goals.md", "[[ghost]]\n");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"people/ada-park", "***"},  {"people/ada-park", "Nobody"},
      {"people/ada-park", "goals"}, {"people/ada-park", "kickoff"},
      {"projects/acme", "a"},       {"projects/acme", "zed"},
  };
  EXPECT_EQ(expected, find_broken_refs(tmp_.path(), build_catalog(tmp_.path())));
  EXPECT_EQ(expected, linkify_wiki(tmp_.path(), true).broken_refs);
}

TEST(LinkifyReport, BriefSaysWhatChangedAndWhatIsBroken) {
  LinkifyReport none{7, 0, 0, {}, {}};
  LinkifyReport changed{7, 2, 3, {{"acme", 3}}, {}};
  LinkifyReport broken{7, 0, 0, {}, {{"people/a", "x"}, {"people/a", "y"}}};
  LinkifyReport both{7, 2, 3, {{"acme", 3}}, {{"people/a", "x"}}};
  EXPECT_EQ("linkify: 7 pages scanned, no changes", none.brief());
  EXPECT_EQ("linkify: added 3 link(s) across 2 page(s)", changed.brief());
  EXPECT_EQ("linkify: 2 broken ref(s)", broken.brief());
  EXPECT_EQ("linkify: added 3 link(s) across 2 page(s), 1 broken ref(s)", both.brief());
}

}  // namespace
}  // namespace halvora

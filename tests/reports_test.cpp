#include "halvora/cli/reports.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace halvora {
namespace {

Config fixed_config() {
  Config c;
  c.HALVORA_HOME = "/home/ada/.halvora";
  c.WIKI_DIR = "/home/ada/Halvora";
  return c;
}

TEST(HealthReport, HeaderChecksFixesAndAdvice) {
  std::ostringstream out;
  const bool ok = print_health(out, fixed_config(), "keychain:halvora/gemini-api-key",
                               {{"API key", true, "found", ""},
                                {"ffmpeg", false, "not on PATH", "brew install ffmpeg"}},
                               "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      "Halvora health check\n" + std::string(60, '=') +
          "\n\n"
          "  HALVORA_HOME     = /home/ada/.halvora\n"
          "  WIKI_DIR         = /home/ada/Halvora\n"
          "  INTEGRATE_MODEL  = gemini-2.5-flash-lite\n"
          "  VISION_MODEL     = gemini-2.5-flash\n"
          "  REFLECT_MODEL    = gemini-2.5-pro\n"
          "  API key source   = keychain:halvora/gemini-api-key\n"
          "\n"
          "\xe2\x9c\x93 API key: found\n"
          "\xe2\x9c\x97 ffmpeg: not on PATH\n"
          "  fix: brew install ffmpeg\n"
          "\n"
          "One or more checks failed. Address the fixes above, then re-run.\n",
      out.str());
}

TEST(HealthReport, IndentedFormHasOnlyCheckLines) {
  std::ostringstream out;
  EXPECT_FALSE(print_health(out, fixed_config(), "(not configured)",
                            {{"wiki", true, "ok", ""}, {"key", false, "missing", "run configure"}},
                            "  "));
  EXPECT_EQ("  \xe2\x9c\x93 wiki: ok\n  \xe2\x9c\x97 key: missing\n    fix: run configure\n",
            out.str());
  std::ostringstream all_ok;
  EXPECT_TRUE(print_health(all_ok, fixed_config(), "x", {{"wiki", true, "ok", ""}}, ""));
  EXPECT_EQ(std::string::npos, all_ok.str().find("One or more"));
}

TEST(LinkifyReport, CountsDescendingThenSlugsAlphabetically) {
  LinkifyReport report;
  report.pages_scanned = 12;
  report.pages_changed = 2;
  report.links_added = 7;
  report.links_by_slug = {{"zoe", 2}, {"ada", 2}, {"acme", 3}};
  report.broken_refs = {{"people/ada.md", "bob"}};
  std::ostringstream out;
  print_linkify(out, report, true);
  EXPECT_EQ(
      "linkify (dry-run): scanned 12 pages\n"
      "  added 7 link(s) across 2 page(s)\n"
      "      3\xc3\x97 [[acme]]\n"
      "      2\xc3\x97 [[ada]]\n"
      "      2\xc3\x97 [[zoe]]\n"
      "  1 broken ref(s):\n"
      "    people/ada.md \xe2\x86\x92 [[bob]]\n",
      out.str());

  std::ostringstream none;
  print_linkify(none, LinkifyReport{3, 0, 0, {}, {}}, false);
  EXPECT_EQ("linkify: scanned 3 pages\n  no changes\n", none.str());
}

TEST(OnboardReport, StartAndProgressLines) {
  std::ostringstream out;
  print_onboard_start(out, std::nullopt, 30);
  print_onboard_start(out, "email", 7);
  print_onboard_progress(out, {"email", 2, 5, 9});
  print_onboard_progress(out, {std::nullopt, 1, 1, 0});
  EXPECT_EQ(
      "Onboarding: running all pending steps (30 days)\xe2\x80\xa6\n"
      "Onboarding: running email step (7 days)\xe2\x80\xa6\n"
      "  [email] batch 2/5 \xe2\x80\x94 9 page update(s) so far\n"
      "  [?] batch 1/1 \xe2\x80\x94 0 page update(s) so far\n",
      out.str());
}

TEST(OnboardReport, EachSkipReasonAndTheClosingLine) {
  std::ostringstream out;
  print_onboard_summaries(
      out, {{"email", "", "", 4, 40, 2},
            {"calendar", "already_done", "", {}, {}, {}},
            {"imessage", "imessage_no_access", "Grant Full Disk Access.", {}, {}, {}},
            {"whatsapp", "whatsapp_db_missing", "", {}, {}, {}},
            {std::nullopt, "gws_missing", "", {}, {}, {}},
            {"meet", "", "", {}, {}, {}}});
  EXPECT_EQ(
      "  [email] done \xe2\x80\x94 4 page update(s) from 40 item(s) across 2 batch(es)\n"
      "  [calendar] already done (use --force to re-run)\n"
      "  [imessage] skipped \xe2\x80\x94 access denied. Grant Full Disk Access.\n"
      "  [whatsapp] skipped \xe2\x80\x94 database not present on this Mac\n"
      "  [?] skipped \xe2\x80\x94 gws_missing\n"
      "  [meet] done \xe2\x80\x94 0 page update(s) from 0 item(s) across 0 batch(es)\n"
      "Onboarding complete.\n",
      out.str());
}

TEST(OnboardReport, NoWorkNoSummariesAndMissingSelfPage) {
  std::ostringstream idle;
  print_onboard_summaries(idle, {{"email", "already_done", "", {}, {}, {}}});
  EXPECT_EQ("  [email] already done (use --force to re-run)\nNo new onboarding work was performed.\n",
            idle.str());

  std::ostringstream empty;
  print_onboard_summaries(empty, {});
  EXPECT_EQ("Nothing to do.\n", empty.str());

  std::ostringstream no_self;
  print_onboard_summaries(no_self, {{"email", "no_self_page", "", {}, {}, {}},
                                    {"calendar", "", "", 1, 1, 1}});
  EXPECT_EQ(
      "  [email] skipped \xe2\x80\x94 no self-page in the wiki. Create "
      "`Halvora/people/<your-slug>.md` with YAML frontmatter containing `self: true` and "
      "`email: you@example.com`, then re-run `halvora onboard`.\n",
      no_self.str());
}

}  // namespace
}  // namespace halvora

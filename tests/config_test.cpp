#include "halvora/core/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() { fs::create_directories(home()); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path state() const { return home() / ".halvora"; }

  Config load_with(const std::string& yaml) {
    write_text(state() / "config.yaml", yaml);
    return load_config();
  }

  TempDir tmp_;
  ScopedEnv home_env_{"HOME", (tmp_ / "home").string()};
  ScopedEnv halvora_home_{"HALVORA_HOME", std::nullopt};
  ScopedEnv quorvex_home_{"QUORVEX_HOME", std::nullopt};
  ScopedEnv halvora_wiki_{"HALVORA_WIKI", std::nullopt};
  ScopedEnv quorvex_wiki_{"QUORVEX_WIKI", std::nullopt};
};

TEST_F(ConfigTest, DefaultsWithoutSettingsFile) {
  const Config c = load_config();
  EXPECT_EQ(state(), c.HALVORA_HOME);
  EXPECT_EQ(home() / "Halvora", c.WIKI_DIR);
  EXPECT_EQ(state() / "observations.jsonl", c.OBSERVATIONS_LOG);
  EXPECT_EQ(state() / "integrations.jsonl", c.INTEGRATIONS_LOG);
  EXPECT_EQ(state() / "conversation.json", c.CONVERSATION_PATH);
  EXPECT_EQ(state() / "vision_retention", c.VISION_RETENTION_DIR);
  EXPECT_EQ(home() / "Library/Messages/chat.db", c.IMESSAGE_DB);
  EXPECT_EQ(home() / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite",
            c.WHATSAPP_DB);
  EXPECT_EQ(3.0, c.OBSERVE_INTERVAL.count());
  EXPECT_EQ(300.0, c.INTEGRATE_INTERVAL.count());
  EXPECT_EQ(30.0, c.FIRST_INTEGRATION_DELAY.count());
  EXPECT_EQ(12, c.SCREENSHOT_HASH_THRESHOLD);
  EXPECT_EQ("gemini-2.5-flash-lite", c.INTEGRATE_MODEL);
  EXPECT_EQ("gemini-2.5-flash", c.VISION_MODEL);
  EXPECT_EQ("gemini-2.5-pro", c.REFLECT_MODEL);
  EXPECT_EQ("gemini-2.5-flash", c.AUDIO_MODEL);
  EXPECT_EQ("https://generativelanguage.googleapis.com", c.GEMINI_BASE_URL);
  EXPECT_EQ((std::vector<int>{2, 11, 18}), c.REFLECT_SLOT_HOURS);
  EXPECT_EQ((std::set<std::string>{"cmux", "Activity Monitor", "Python", "Terminal"}),
            c.IGNORED_APPS);
  EXPECT_EQ("", c.USER_SLUG);
  EXPECT_FALSE(c.VISION_RETENTION);
  EXPECT_TRUE(c.SCREENSHOT_ENABLED);
  EXPECT_EQ("@default", c.TASKLIST_ID);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_FALSE(fs::exists(state())) << "loading settings creates nothing";
}

TEST_F(ConfigTest, RootsFromCurrentThenLegacyVariables) {
  ScopedEnv legacy_home("QUORVEX_HOME", (tmp_ / "legacy-state").string());
  ScopedEnv legacy_wiki("QUORVEX_WIKI", (tmp_ / "legacy-wiki").string());
  EXPECT_EQ(tmp_ / "legacy-state", load_config().HALVORA_HOME);
  EXPECT_EQ(tmp_ / "legacy-wiki", load_config().WIKI_DIR);

  ScopedEnv current_home("HALVORA_HOME", (tmp_ / "state").string());
  ScopedEnv current_wiki("HALVORA_WIKI", (tmp_ / "wiki").string());
  EXPECT_EQ(tmp_ / "state", load_config().HALVORA_HOME);
  EXPECT_EQ(tmp_ / "wiki", load_config().WIKI_DIR);
  EXPECT_EQ(tmp_ / "state" / "observations.jsonl", load_config().OBSERVATIONS_LOG);
}

TEST_F(ConfigTest, EmptyVariableCountsAsUnsetAndBlocksDefaultMigration) {
  fs::create_directories(home() / ".quorvex");
  ScopedEnv empty("HALVORA_HOME", "");
  ScopedEnv legacy("QUORVEX_HOME", (tmp_ / "elsewhere").string());
  EXPECT_EQ(tmp_ / "elsewhere", load_config().HALVORA_HOME);
  EXPECT_TRUE(fs::exists(home() / ".quorvex")) << "not the default folder: nothing moves";
  EXPECT_FALSE(fs::exists(home() / ".halvora"));
}

TEST_F(ConfigTest, LegacyStateFolderMovesIntoPlace) {
  write_text(home() / ".quorvex" / "signal_log.jsonl", "{}\n");
  write_text(home() / ".quorvex" / "analysis_log.jsonl", "{}\n");
  // Naming the default location explicitly still counts as the default.
  ScopedEnv explicit_default("HALVORA_HOME", (home() / ".halvora/").string());
  const Config c = load_config();
  EXPECT_FALSE(fs::exists(home() / ".quorvex"));
  EXPECT_TRUE(fs::exists(c.OBSERVATIONS_LOG));
  EXPECT_TRUE(fs::exists(c.INTEGRATIONS_LOG));
  EXPECT_FALSE(fs::exists(state() / "signal_log.jsonl"));
}

TEST_F(ConfigTest, LegacyLogsAreLeftAloneWhenCurrentOnesExist) {
  write_text(state() / "signal_log.jsonl", "old\n");
  write_text(state() / "observations.jsonl", "new\n");
  load_config();
  EXPECT_EQ("old\n", testing::read_text(state() / "signal_log.jsonl"));
  EXPECT_EQ("new\n", testing::read_text(state() / "observations.jsonl"));
}

TEST_F(ConfigTest, LegacyWikiMovesThroughBothOldNames) {
  write_text(home() / "Quorvex Wiki" / "people" / "a.md", "a");
  load_config();
  EXPECT_TRUE(fs::exists(home() / "Halvora" / "people" / "a.md"));
  EXPECT_FALSE(fs::exists(home() / "Quorvex Wiki"));
  EXPECT_FALSE(fs::exists(home() / "Halvora Wiki"));
}

TEST_F(ConfigTest, ExistingWikiKeepsOldWikisUntouched) {
  fs::create_directories(home() / "Halvora");
  fs::create_directories(home() / "Quorvex Wiki");
  fs::create_directories(home() / "Halvora Wiki");
  load_config();
  EXPECT_TRUE(fs::exists(home() / "Quorvex Wiki"));
  EXPECT_TRUE(fs::exists(home() / "Halvora Wiki"));
}

TEST_F(ConfigTest, CurrentKeyWinsOverLegacyKey) {
  EXPECT_EQ(10.0, load_with("observe_interval: 10\nsignal_interval: 1\n").OBSERVE_INTERVAL.count());
  EXPECT_EQ(1.0, load_with("signal_interval: 1\n").OBSERVE_INTERVAL.count());
  const Config c = load_with(
      "match_interval: 60\ncycle_model: m1\nnightly_model: m2\nreflect_slot_hour: 5\n"
      "vision_model: v\nuser_slug: ada\nvision_retention: yes\nscreenshot_enabled: false\n"
      "tasklist_id: abc\nscreenshot_hash_threshold: 7\nignored_apps: [Mail, 'Notes']\n"
      "first_integration_delay: 1.5\n");
  EXPECT_EQ(60.0, c.INTEGRATE_INTERVAL.count());
  EXPECT_EQ(1.5, c.FIRST_INTEGRATION_DELAY.count());
  EXPECT_EQ("m1", c.INTEGRATE_MODEL);
  EXPECT_EQ("m2", c.REFLECT_MODEL);
  EXPECT_EQ("v", c.VISION_MODEL);
  EXPECT_EQ((std::vector<int>{5}), c.REFLECT_SLOT_HOURS);
  EXPECT_EQ("ada", c.USER_SLUG);
  EXPECT_TRUE(c.VISION_RETENTION);
  EXPECT_FALSE(c.SCREENSHOT_ENABLED);
  EXPECT_EQ("abc", c.TASKLIST_ID);
  EXPECT_EQ(7, c.SCREENSHOT_HASH_THRESHOLD);
  EXPECT_EQ((std::set<std::string>{"Mail", "Notes"}), c.IGNORED_APPS);
  EXPECT_TRUE(c.warnings.empty());
}

TEST_F(ConfigTest, ModelEndpointFromSettingThenEnvironment) {
  const Config c = load_with("gemini_base_url: http://127.0.0.1:9\naudio_model: gemini-3-flash\n");
  EXPECT_EQ("http://127.0.0.1:9", c.GEMINI_BASE_URL);
  EXPECT_EQ("gemini-3-flash", c.AUDIO_MODEL);
  ScopedEnv override("HALVORA_GEMINI_BASE_URL", "http://localhost:8");
  EXPECT_EQ("http://localhost:8", load_config().GEMINI_BASE_URL);
}

TEST_F(ConfigTest, SlotHoursAreNormalised) {
  struct Case {
    const char* yaml;
    std::vector<int> hours;
  } cases[] = {
      {"reflect_slot_hours: 7", {7}},
      {"reflect_slot_hours: 26", {2}},
      {"reflect_slot_hours: [23, 47, 0]", {0, 23}},
      {"reflect_slot_hours: [18, 2, 26, 11, 2]", {2, 11, 18}},
      {"reflect_slot_hours: [-1, 9.7, '4']", {4, 9, 23}},
      {"reflect_slot_hours: []", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hours, load_with(c.yaml).REFLECT_SLOT_HOURS) << c.yaml;
}

TEST_F(ConfigTest, EmptyIgnoredAppsMeansNoneIgnored) {
  EXPECT_TRUE(load_with("ignored_apps: []").IGNORED_APPS.empty());
}

TEST_F(ConfigTest, PrivateAppsAndTitlePatterns) {
  const Config defaults = load_config();
  EXPECT_EQ((std::set<std::string>{"1Password", "Bitwarden", "KeePassXC", "Keychain Access"}),
            defaults.PRIVATE_APPS);
  EXPECT_EQ((std::vector<std::string>{"private browsing", "incognito", "inprivate"}),
            defaults.PRIVATE_TITLE_PATTERNS);

  // Patterns are kept lower case; an empty one would match every title.
  const Config c =
      load_with("private_apps: [Signal]\nprivate_title_patterns: ['Tor Browser', '', Vault]\n");
  EXPECT_EQ((std::set<std::string>{"Signal"}), c.PRIVATE_APPS);
  EXPECT_EQ((std::vector<std::string>{"tor browser", "vault"}), c.PRIVATE_TITLE_PATTERNS);

  const Config none = load_with("private_apps: []\nprivate_title_patterns: []\n");
  EXPECT_TRUE(none.PRIVATE_APPS.empty());
  EXPECT_TRUE(none.PRIVATE_TITLE_PATTERNS.empty());

  const Config wrong = load_with("private_apps: 1Password\n");
  EXPECT_EQ(defaults.PRIVATE_APPS, wrong.PRIVATE_APPS);
  ASSERT_EQ(wrong.warnings.size(), 1u);
  EXPECT_EQ(wrong.warnings[0],
            "config.yaml: private_apps is '1Password' (text), expected a list of application "
            "names; using the default");
}

TEST_F(ConfigTest, WrongTypedValueFallsBackWithOneWarningNamingKeyAndValue) {
  struct Case {
    const char* yaml;
    const char* warning;
  } cases[] = {
      {"observe_interval: soon",
       "config.yaml: observe_interval is 'soon' (text), expected a positive number of seconds; "
       "using the default"},
      {"signal_interval: -3",
       "config.yaml: signal_interval is '-3' (integer), expected a positive number of seconds; "
       "using the default"},
      {"integrate_model:",
       "config.yaml: integrate_model is 'null' (null), expected a model name; using the default"},
      {"reflect_slot_hours: [2, noon]",
       "config.yaml: reflect_slot_hours is '[2, noon]' (list), expected an hour or a list of "
       "hours; using the default"},
      {"ignored_apps: Terminal",
       "config.yaml: ignored_apps is 'Terminal' (text), expected a list of application names; "
       "using the default"},
      {"screenshot_enabled: 'no'",
       "config.yaml: screenshot_enabled is 'no' (text), expected true or false; using the "
       "default"},
      {"user_slug: {a: 1}",
       "config.yaml: user_slug is '{a: 1}' (mapping), expected text; using the default"},
      {"first_integration_delay: soon",
       "config.yaml: first_integration_delay is 'soon' (text), expected a positive number of "
       "seconds; using the default"},
  };
  for (const Case& c : cases) {
    const Config config = load_with(c.yaml);
    ASSERT_EQ(1u, config.warnings.size()) << c.yaml;
    EXPECT_EQ(c.warning, config.warnings[0]);
    const Config defaults;
    EXPECT_EQ(defaults.OBSERVE_INTERVAL, config.OBSERVE_INTERVAL);
    EXPECT_EQ(defaults.FIRST_INTEGRATION_DELAY, config.FIRST_INTEGRATION_DELAY);
    EXPECT_EQ(defaults.INTEGRATE_MODEL, config.INTEGRATE_MODEL);
    EXPECT_EQ(defaults.REFLECT_SLOT_HOURS, config.REFLECT_SLOT_HOURS);
    EXPECT_EQ(defaults.IGNORED_APPS, config.IGNORED_APPS);
    EXPECT_EQ(defaults.SCREENSHOT_ENABLED, config.SCREENSHOT_ENABLED);
  }
}

TEST_F(ConfigTest, IntervalsBeyondADayAreBroughtDownToADayWithAWarning) {
  struct Case {
    const char* yaml;
    const char* warning;  // empty: none
    double observe;
    double integrate;
  } cases[] = {
      {"integrate_interval: 1.0e+10",
       "config.yaml: integrate_interval is '1.0e+10' (number), expected at most 86400 "
       "seconds (one day); using 86400 seconds (one day)",
       3, 86400},
      {"signal_interval: 10000000000",
       "config.yaml: signal_interval is '10000000000' (integer), expected at most "
       "86400 seconds (one day); using 86400 seconds (one day)",
       86400, 300},
      {"observe_interval: 86400\nmatch_interval: 86400.0", "", 86400, 86400},
      {"observe_interval: .inf",
       "config.yaml: observe_interval is '.inf' (number), expected a positive number of seconds; "
       "using the default",
       3, 300},
  };
  for (const Case& c : cases) {
    const Config config = load_with(c.yaml);
    if (*c.warning == '\0') {
      EXPECT_TRUE(config.warnings.empty()) << c.yaml;
    } else {
      ASSERT_EQ(1u, config.warnings.size()) << c.yaml;
      EXPECT_EQ(c.warning, config.warnings[0]);
    }
    EXPECT_EQ(c.observe, config.OBSERVE_INTERVAL.count()) << c.yaml;
    EXPECT_EQ(c.integrate, config.INTEGRATE_INTERVAL.count()) << c.yaml;
  }
}

TEST_F(ConfigTest, UnusableFilesGiveAllDefaultsSilently) {
  const char* files[] = {
      "observe_interval: [unclosed",     // broken YAML
      "- observe_interval: 10\n- x\n",  // a list at the top
      "just text",                      // a scalar at the top
      "",                               // empty document
      "\xff\xfe\x00garbage",            // not text at all
  };
  for (const char* yaml : files) {
    const Config c = load_with(yaml);
    EXPECT_EQ(3.0, c.OBSERVE_INTERVAL.count()) << yaml;
    EXPECT_TRUE(c.warnings.empty()) << yaml;
  }
}

TEST_F(ConfigTest, AliasBombStaysCheap) {
  // Each level refers to the previous one nine times: 9^8 leaves if expanded.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) yaml += (j ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  yaml += "ignored_apps: *a8\n";
  const Config c = load_with(yaml);
  ASSERT_EQ(1u, c.warnings.size());
  EXPECT_LT(c.warnings[0].size(), 300u);
}

}  // namespace
}  // namespace halvora

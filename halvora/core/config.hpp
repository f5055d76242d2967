// Every location, model name and timing constant of one process.
//
// load_config() runs once at process start, before any other unit: it
// resolves the two roots from the environment, moves data left by older
// installations into place, and reads the optional config.yaml. The result
// is read-only for the life of the process (no reload); entry points own it
// and hand units a const reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace halvora {

struct Config {
  std::filesystem::path user_home;

  // The two roots.
  std::filesystem::path HALVORA_HOME;  // state: logs, markers, settings, audio
  std::filesystem::path WIKI_DIR;      // the Markdown vault

  // Locations derived from the roots and the user's home.
  std::filesystem::path OBSERVATIONS_LOG;
  std::filesystem::path INTEGRATIONS_LOG;
  std::filesystem::path CONVERSATION_PATH;
  std::filesystem::path VISION_RETENTION_DIR;
  std::filesystem::path AUDIO_DIR;            // voice notes being recorded
  std::filesystem::path MEETING_AUDIO_DIR;    // one session directory per meeting
  std::filesystem::path MEETING_PROMPT_PATH;  // the monitor's offer to record
  std::filesystem::path MEETING_STATE_PATH;   // the web server's running recording
  std::filesystem::path CONFIG_FILE;
  std::filesystem::path IMESSAGE_DB;
  std::filesystem::path WHATSAPP_DB;

  // Settings from config.yaml.
  std::chrono::duration<double> OBSERVE_INTERVAL{3.0};
  std::chrono::duration<double> INTEGRATE_INTERVAL{300.0};
  // The monitor's wait before its first integration cycle.
  std::chrono::duration<double> FIRST_INTEGRATION_DELAY{30.0};
  // Read for completeness; the screenshot source keeps its own distance.
  int SCREENSHOT_HASH_THRESHOLD = 12;
  std::string INTEGRATE_MODEL = "gemini-2.5-flash-lite";
  std::string VISION_MODEL = "gemini-2.5-flash";
  std::string REFLECT_MODEL = "gemini-2.5-pro";
  // Voice notes and meeting chunks. A setting, not a fixed id, so a retired
  // model can be replaced without a new build.
  std::string AUDIO_MODEL = "gemini-2.5-flash";
  // The model service's base address; HALVORA_GEMINI_BASE_URL overrides it.
  std::string GEMINI_BASE_URL = "https://generativelanguage.googleapis.com";
  // Ascending distinct local hours 0-23.
  std::vector<int> REFLECT_SLOT_HOURS{2, 11, 18};
  // The most characters of wiki pages one reflection prompt holds; a
  // larger wiki is cut to its newest and most linked pages.
  std::size_t REFLECT_WIKI_BUDGET = 1'500'000;
  // Phrases (lower case) that look like people's names on project pages
  // but are not: an organisation, a place, a story's characters.
  std::vector<std::string> ORPHAN_EXCLUSIONS;
  std::set<std::string> IGNORED_APPS{"cmux", "Activity Monitor", "Python", "Terminal"};
  // While one of these applications (compared without regard to case) or a
  // window whose title holds one of these texts (lower case, compared
  // without regard to ASCII case) is in front, no screenshot is taken and
  // the clipboard is not recorded.
  std::set<std::string> PRIVATE_APPS{"1Password", "Bitwarden", "KeePassXC", "Keychain Access"};
  std::vector<std::string> PRIVATE_TITLE_PATTERNS{"private browsing", "incognito", "inprivate"};
  std::string USER_SLUG;
  bool VISION_RETENTION = false;
  bool SCREENSHOT_ENABLED = true;
  std::string TASKLIST_ID = "@default";
  // When set, every request to the web server must carry it as a bearer
  // token, which keeps other users of a shared machine off the loopback
  // port. Empty: no token asked for (the menu-bar app sends none).
  std::string WEB_TOKEN;

  // Settings of the wrong type, one line each, for the process log once it
  // is open (loading runs before logging can be set up).
  std::vector<std::string> warnings;
};

// Resolves roots, migrates legacy locations and reads config.yaml. Never
// fails: unreadable settings give defaults, failed moves are ignored.
Config load_config();

// Sorted distinct hours modulo 24, always in 0..23 (-1 is 23).
std::vector<int> normalise_slot_hours(const std::vector<long long>& hours);

}  // namespace halvora

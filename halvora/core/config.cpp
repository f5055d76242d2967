#include "halvora/core/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "halvora/base/strings.hpp"
#include "halvora/base/yaml_value.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

fs::path find_user_home() {
  if (auto home = env_value("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return fs::current_path();
}

fs::path expand_user(const std::string& value, const fs::path& home) {
  if (value == "~") return home;
  if (value.rfind("~/", 0) == 0) return home / value.substr(2);
  return value;
}

fs::path resolve_root(const char* current, const char* legacy, const fs::path& fallback,
                      const fs::path& home) {
  for (const char* name : {current, legacy}) {
    if (auto value = env_value(name)) return fs::absolute(expand_user(*value, home));
  }
  return fallback;
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/x/y/" and "/x/y" name the same folder.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return normal(a) == normal(b);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A failed move (permissions, a target created meanwhile, another volume) is
// ignored: the process goes on with whatever exists at the new location.
void move_if(const fs::path& from, const fs::path& to) {
  if (path_exists(from) && !path_exists(to)) {
    std::error_code ec;
    fs::rename(from, to, ec);
  }
}

void migrate_legacy(const Config& c, bool home_is_default, bool wiki_is_default) {
  if (home_is_default) move_if(c.user_home / ".quorvex", c.user_home / ".halvora");
  if (wiki_is_default && !path_exists(c.WIKI_DIR)) {
    move_if(c.user_home / "Quorvex Wiki", c.user_home / "Halvora Wiki");
    move_if(c.user_home / "Halvora Wiki", c.WIKI_DIR);
  }
  move_if(c.HALVORA_HOME / "signal_log.jsonl", c.OBSERVATIONS_LOG);
  move_if(c.HALVORA_HOME / "analysis_log.jsonl", c.INTEGRATIONS_LOG);
}

// Looks a setting up under its current key, then its legacy key. Each read
// either takes the value or leaves the default and records why.
class Settings {
 public:
  Settings(YAML::Node map, std::vector<std::string>& warnings)
      : map_(std::move(map)), warnings_(warnings) {}

  template <typename T, typename Convert>
  void read(T& target, const char* key, const char* legacy, const char* expected,
            Convert convert) {
    const char* used = key;
    std::optional<YAML::Node> node = lookup(key);
    if (!node && legacy != nullptr) {
      node = lookup(legacy);
      used = legacy;
    }
    if (!node) return;
    if (std::optional<T> value = convert(*node)) {
      target = std::move(*value);
      return;
    }
    warn(used, *node, expected, "the default");
  }

  // As read(), and a value above `most` is brought down to it, with the
  // same kind of warning.
  template <typename T, typename Convert>
  void read_at_most(T& target, const char* key, const char* legacy, const char* expected,
                    Convert convert, T most, const char* most_text) {
    T value = target;
    read(value, key, legacy, expected, convert);
    if (value > most) {
      const char* used = lookup(key) ? key : legacy;
      warn(used, *lookup(used), fmt::format("at most {}", most_text).c_str(), most_text);
      value = most;
    }
    target = std::move(value);
  }

 private:
  std::optional<YAML::Node> lookup(const char* key) const {
    for (const auto& item : map_) {
      if (item.first.IsScalar() && item.first.Scalar() == key) return item.second;
    }
    return std::nullopt;
  }

  void warn(const char* used, const YAML::Node& node, const char* expected,
            const char* using_what) {
    warnings_.push_back(fmt::format("config.yaml: {} is {} ({}), expected {}; using {}", used,
                                    quote_for_log(yaml_brief(node)), yaml_kind_name(yaml_kind(node)),
                                    expected, using_what));
  }

  YAML::Node map_;
  std::vector<std::string>& warnings_;
};

// Beyond a day an interval is a typing slip, and far enough beyond it no
// timer can represent it.
constexpr std::chrono::duration<double> kLongestInterval{24.0 * 60 * 60};
constexpr const char* kLongestIntervalText = "86400 seconds (one day)";

std::optional<std::chrono::duration<double>> positive_seconds(const YAML::Node& node) {
  std::optional<double> value = yaml_float(node);
  // Zero, negative or non-finite intervals would spin or never fire.
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return std::chrono::duration<double>(*value);
}

std::optional<int> non_negative_int(const YAML::Node& node) {
  std::optional<std::int64_t> value = yaml_int(node);
  if (!value || *value < 0 || *value > 1'000'000) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<std::string> text(const YAML::Node& node) { return yaml_string(node); }

std::optional<std::size_t> positive_size(const YAML::Node& node) {
  std::optional<std::int64_t> value = yaml_int(node);
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

std::optional<bool> truth(const YAML::Node& node) {
  if (std::optional<bool> b = yaml_bool(node)) return b;
  if (std::optional<std::int64_t> i = yaml_int(node)) return *i != 0;
  return std::nullopt;
}

// A whole number: ints, floats cut toward zero, and decimal text.
std::optional<long long> whole_number(const YAML::Node& node) {
  switch (yaml_kind(node)) {
    case YamlKind::kInt:
      return yaml_int(node);
    case YamlKind::kFloat: {
      const double value = *yaml_float(node);
      if (!std::isfinite(value) || std::fabs(value) > 1e15) return std::nullopt;
      return static_cast<long long>(std::trunc(value));
    }
    case YamlKind::kString: {
      std::string_view s = trim(node.Scalar());
      const bool negative = !s.empty() && s[0] == '-';
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
      if (s.empty() || s.size() > 15) return std::nullopt;
      long long value = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
      }
      return negative ? -value : value;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<int>> slot_hours(const YAML::Node& node) {
  std::vector<long long> hours;
  if (yaml_kind(node) == YamlKind::kInt) {
    hours.push_back(*yaml_int(node));
  } else if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      std::optional<long long> hour = whole_number(item);
      if (!hour) return std::nullopt;
      hours.push_back(*hour);
    }
  } else {
    return std::nullopt;
  }
  return normalise_slot_hours(hours);
}

std::optional<std::set<std::string>> app_names(const YAML::Node& node) {
  if (!node.IsSequence()) return std::nullopt;
  std::set<std::string> names;
  for (const YAML::Node& item : node) {
    std::optional<std::string> name = yaml_string(item);
    if (!name) return std::nullopt;
    names.insert(std::move(*name));
  }
  return names;
}

// Lower case, so the window titles they are looked for in need only be
// lowered once.
std::optional<std::vector<std::string>> title_patterns(const YAML::Node& node) {
  std::optional<std::set<std::string>> patterns = app_names(node);
  if (!patterns) return std::nullopt;
  std::vector<std::string> lowered;
  for (const std::string& pattern : *patterns) {
    // An empty pattern would match every title.
    if (!pattern.empty()) lowered.push_back(to_lower_ascii(pattern));
  }
  return lowered;
}

void read_settings(Config& c) {
  YAML::Node map(YAML::NodeType::Map);
  // A missing, unreadable or unparsable file, or one whose top level is not
  // a mapping, gives all defaults without a message.
  if (std::optional<std::string> content = read_file(c.CONFIG_FILE)) {
    if (std::optional<YAML::Node> doc = parse_yaml(*content); doc && doc->IsMap()) map = *doc;
  }
  Settings s(map, c.warnings);
  s.read_at_most(c.OBSERVE_INTERVAL, "observe_interval", "signal_interval",
                 "a positive number of seconds", positive_seconds, kLongestInterval,
                 kLongestIntervalText);
  s.read_at_most(c.INTEGRATE_INTERVAL, "integrate_interval", "match_interval",
                 "a positive number of seconds", positive_seconds, kLongestInterval,
                 kLongestIntervalText);
  s.read_at_most(c.FIRST_INTEGRATION_DELAY, "first_integration_delay", nullptr,
                 "a positive number of seconds", positive_seconds, kLongestInterval,
                 kLongestIntervalText);
  s.read(c.SCREENSHOT_HASH_THRESHOLD, "screenshot_hash_threshold", nullptr,
         "a whole number of at least 0", non_negative_int);
  s.read(c.INTEGRATE_MODEL, "integrate_model", "cycle_model", "a model name", text);
  s.read(c.VISION_MODEL, "vision_model", nullptr, "a model name", text);
  s.read(c.REFLECT_MODEL, "reflect_model", "nightly_model", "a model name", text);
  s.read(c.AUDIO_MODEL, "audio_model", nullptr, "a model name", text);
  s.read(c.GEMINI_BASE_URL, "gemini_base_url", nullptr, "an http(s) address", text);
  s.read(c.REFLECT_SLOT_HOURS, "reflect_slot_hours", "reflect_slot_hour",
         "an hour or a list of hours", slot_hours);
  s.read(c.REFLECT_WIKI_BUDGET, "reflect_wiki_budget", nullptr, "a positive number of characters",
         positive_size);
  s.read(c.ORPHAN_EXCLUSIONS, "orphan_exclusions", nullptr, "a list of texts", title_patterns);
  s.read(c.IGNORED_APPS, "ignored_apps", nullptr, "a list of application names", app_names);
  s.read(c.PRIVATE_APPS, "private_apps", nullptr, "a list of application names", app_names);
  s.read(c.PRIVATE_TITLE_PATTERNS, "private_title_patterns", nullptr, "a list of texts",
         title_patterns);
  s.read(c.USER_SLUG, "user_slug", nullptr, "text", text);
  s.read(c.VISION_RETENTION, "vision_retention", nullptr, "true or false", truth);
  s.read(c.SCREENSHOT_ENABLED, "screenshot_enabled", nullptr, "true or false", truth);
  s.read(c.TASKLIST_ID, "tasklist_id", nullptr, "text", text);
  s.read(c.WEB_TOKEN, "web_token", nullptr, "text", text);
}

}  // namespace

std::vector<int> normalise_slot_hours(const std::vector<long long>& hours) {
  std::vector<int> out;
  for (long long h : hours) out.push_back(static_cast<int>(((h % 24) + 24) % 24));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Config load_config() {
  Config c;
  c.user_home = find_user_home();
  const fs::path default_home = c.user_home / ".halvora";
  const fs::path default_wiki = c.user_home / "Halvora";
  c.HALVORA_HOME = resolve_root("HALVORA_HOME", "QUORVEX_HOME", default_home, c.user_home);
  c.WIKI_DIR = resolve_root("HALVORA_WIKI", "QUORVEX_WIKI", default_wiki, c.user_home);

  c.OBSERVATIONS_LOG = c.HALVORA_HOME / "observations.jsonl";
  c.INTEGRATIONS_LOG = c.HALVORA_HOME / "integrations.jsonl";
  c.CONVERSATION_PATH = c.HALVORA_HOME / "conversation.json";
  c.VISION_RETENTION_DIR = c.HALVORA_HOME / "vision_retention";
  c.AUDIO_DIR = c.HALVORA_HOME / "audio";
  c.MEETING_AUDIO_DIR = c.HALVORA_HOME / "meeting_audio";
  c.MEETING_PROMPT_PATH = c.HALVORA_HOME / "meeting_prompt.json";
  c.MEETING_STATE_PATH = c.HALVORA_HOME / "meeting_state.json";
  c.CONFIG_FILE = c.HALVORA_HOME / "config.yaml";
  c.IMESSAGE_DB = c.user_home / "Library" / "Messages" / "chat.db";
  c.WHATSAPP_DB = c.user_home / "Library" / "Group Containers" /
                  "group.net.whatsapp.WhatsApp.shared" / "ChatStorage.sqlite";

  migrate_legacy(c, same_path(c.HALVORA_HOME, default_home), same_path(c.WIKI_DIR, default_wiki));
  read_settings(c);
  if (auto base_url = env_value("HALVORA_GEMINI_BASE_URL")) c.GEMINI_BASE_URL = *base_url;
  return c;
}

}  // namespace halvora

#include "halvora/web/conversation_store.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

constexpr std::string_view kLoggerName = "halvora.web.conversation";

namespace fs = std::filesystem;

// Whether the file holds something other than a JSON array.
std::optional<boost::json::array> parse_history(const std::string& content) {
  std::optional<boost::json::value> parsed = parse_json(content);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(parsed->as_array());
}

// The history file is private: it holds the user's conversations. Made
// before its first content is written, so the content never sits in a
// file others may read (the atomic replace keeps the bits).
Status create_private(const fs::path& file) {
  if (std::optional<std::string> existing = read_file(file)) return Status::success();
  if (Status written = write_file_atomic(file, ""); !written) return written;
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return Status::from_code(ec, "Failed to make " + file.string() + " private");
  return Status::success();
}

}  // namespace

ConversationStore::ConversationStore(fs::path file) : file_(std::move(file)) {}

boost::json::array ConversationStore::read_locked() const {
  const std::optional<std::string> content = read_file(file_);
  if (!content) return {};
  if (std::optional<boost::json::array> history = parse_history(*content)) {
    return std::move(*history);
  }
  get_logger(kLoggerName)->warn("{} is not a JSON array; read as an empty history", file_.string());
  return {};
}

boost::json::array ConversationStore::load() const {
  const std::lock_guard lock(mutex_);
  return read_locked();
}

Status ConversationStore::append(const boost::json::array& messages) {
  const std::lock_guard lock(mutex_);
  boost::json::array history;
  if (const std::optional<std::string> content = read_file(file_)) {
    if (std::optional<boost::json::array> stored = parse_history(*content)) {
      history = std::move(*stored);
    } else if (!content->empty()) {
      fs::path aside = file_;
      aside += ".unreadable";
      std::error_code ec;
      fs::rename(file_, aside, ec);
      if (ec) return Status::from_code(ec, "Failed to set aside " + file_.string());
      get_logger(kLoggerName)
          ->warn("{} is not a JSON array; kept as {} and started anew", file_.string(),
                 aside.string());
    }
  }
  if (Status created = create_private(file_); !created) return created;
  for (const boost::json::value& message : messages) history.push_back(message);
  return write_file_atomic(file_, dump_json_indented(history));
}

}  // namespace halvora

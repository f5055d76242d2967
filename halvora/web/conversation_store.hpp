// conversation.json in the state folder: the chat history, one JSON array
// of messages, oldest first, two-space indented and ASCII only. The chat
// and the voice notes both add to it, so every read-modify-write of the
// file in this process goes through one lock, and a save re-reads the file
// and appends to what is there instead of writing back a list loaded
// earlier: the file ends up holding every message written to it.
#pragma once

#include <boost/json/array.hpp>
#include <filesystem>
#include <mutex>

#include "halvora/base/result.hpp"

namespace halvora {

class ConversationStore {
 public:
  explicit ConversationStore(std::filesystem::path file);

  // The stored messages; empty when the file is missing or is not a JSON
  // array (logged).
  boost::json::array load() const;

  // Appends `messages` to the stored ones and replaces the file atomically;
  // a new file is created readable by the user only. A file that is not a
  // JSON array is kept beside it as conversation.json.unreadable (so no
  // message is lost) and the new list starts empty. Blocks: call from a
  // worker.
  Status append(const boost::json::array& messages);

 private:
  boost::json::array read_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace halvora

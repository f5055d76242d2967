// log.md in the wiki: the human-readable, append-only record of what the
// agent did, one bullet per event, newest last. Every process appends to it
// without a lock; each entry is one line in one write.
#pragma once

#include <filesystem>
#include <string_view>

#include "halvora/base/result.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

// Appends "- **[YYYY-MM-DD HH:MM]** {type} — {summary}" (local time), creating
// the wiki folder and the file with its preamble when missing. White space
// runs in type and summary collapse to single spaces; an empty type becomes
// "unknown". Never throws: the log is never on a critical path, so a
// failure (an unwritable wiki, a full disk) is the caller's to report, and
// nothing half-written is left behind.
Status append_log_entry(const std::filesystem::path& wiki_dir, const Clock& clock,
                      std::string_view entry_type, std::string_view summary);

}  // namespace halvora

#include "halvora/core/activity_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "halvora/base/strings.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

constexpr std::string_view kPreamble =
    "# Log\n"
    "\n"
    "*Append-only record of what the agent has done to the wiki. Newest entries at the bottom.*\n"
    "\n";

// Only the process that creates the file writes the preamble, so two
// processes starting a fresh log do not both add one.
void create_with_preamble(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // It exists already, or cannot be made: the append reports that.
  [[maybe_unused]] const ssize_t written = ::write(fd, kPreamble.data(), kPreamble.size());
  ::close(fd);
}

}  // namespace

Status append_log_entry(const std::filesystem::path& wiki_dir, const Clock& clock,
                        std::string_view entry_type, std::string_view summary) {
  try {
    std::string type = collapse_whitespace(entry_type);
    if (type.empty()) type = "unknown";
    const std::string line = "- **[" + format_local(clock.now_local(), "%Y-%m-%d %H:%M") + "]** " +
                             type + " \xe2\x80\x94 " + collapse_whitespace(summary);
    std::error_code ec;
    std::filesystem::create_directories(wiki_dir, ec);
    if (ec) return Status::from_code(ec, "cannot create the wiki folder " + wiki_dir.string());
    const std::filesystem::path path = wiki_dir / "log.md";
    create_with_preamble(path);
    return append_line(path, line);
  } catch (const std::exception& error) {
    // Allocation failures and the like: reported, never thrown.
    return Status::failure(std::string("cannot append to log.md: ") + error.what());
  }
}

}  // namespace halvora

#include "halvora/observations/sources/clipboard_source.hpp"

#include <exception>
#include <utility>

#include "halvora/base/digest.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"

namespace halvora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.clipboard"); }

}  // namespace

std::string clipboard_observation_text(std::string_view raw) {
  std::string_view rest = trim(raw.substr(0, kClipboardScanBytes));
  std::string kept;
  while (!rest.empty()) {
    const Utf8Char c = decode_utf8(rest);
    rest.remove_prefix(c.length);
    const bool control = (c.code_point < 0x20 && c.code_point != U'\n' && c.code_point != U'\t' &&
                          c.code_point != U'\r') ||
                         c.code_point == 0x7f;
    if (!control) append_utf8(kept, c.code_point);
  }
  return truncate_code_points(trim(kept), ClipboardSource::kMaxChars);
}

std::vector<Observation> ClipboardSource::collect() {
  std::vector<Observation> out;
  if (std::optional<Observation> observation = collect_clipboard()) {
    out.push_back(std::move(*observation));
  }
  return out;
}

std::optional<Observation> ClipboardSource::collect_clipboard() {
  try {
    const ToolAnswer answer = desktop_.tools().clipboard_text();
    if (answer.status == ToolStatus::kTimedOut) {
      logger()->error("Clipboard collection failed: {}", answer.error);
      return std::nullopt;
    }
    // A tool that exits non-zero may still have printed the text; an empty
    // clipboard (or one holding only an image) gives nothing either way.
    const std::string text = clipboard_observation_text(answer.text);
    if (text.empty()) return std::nullopt;

    const std::string digest = md5_hex(text);
    if (private_digests_.contains(digest)) {
      logger()->debug("Clipboard text first seen behind a private window; not recorded");
      return std::nullopt;
    }
    if (desktop_.is_private(desktop_.current())) {
      private_digests_.insert(digest);
      logger()->debug("Private window in front; clipboard not recorded");
      return std::nullopt;
    }
    return Observation{std::string(source_names::kClipboard),
                       "clipboard",
                       text,
                       format_iso(desktop_.clock().now_local()),
                       "clip-" + digest.substr(0, 16),
                       {}};
  } catch (const std::exception& e) {
    logger()->error("Clipboard collection failed: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace halvora

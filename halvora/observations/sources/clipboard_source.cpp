#include "halvora/observations/sources/clipboard_source.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "halvora/base/credentials.hpp"
#include "halvora/base/digest.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"

namespace halvora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.clipboard"); }

// What password managers put beside the text. KDE's hint is written by
// KeePassXC and Bitwarden ("secret") and others ("1"); that it is there is
// enough. The nspasteboard.org types mark concealed (passwords) and
// transient (never to be kept) pasteboards on macOS.
constexpr std::array<std::string_view, 4> kSecretMarkers = {
    "x-kde-passwordmanagerhint",
    "text/x-kde-passwordmanagerhint",
    "org.nspasteboard.concealedtype",
    "org.nspasteboard.transienttype",
};

bool is_credential(std::string_view text) {
  return contains_credential(text) || scrub_secrets(text) != text;
}

}  // namespace

std::string clean_clipboard_text(std::string_view raw) {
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
  return std::string(trim(kept));
}

bool marked_secret(std::string_view formats) {
  while (!formats.empty()) {
    const std::size_t end = formats.find('\n');
    const std::string name = to_lower_ascii(trim(formats.substr(0, end)));
    for (const std::string_view marker : kSecretMarkers) {
      if (name == marker) return true;
    }
    if (end == std::string_view::npos) break;
    formats.remove_prefix(end + 1);
  }
  return false;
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
    // A backend told of window changes as they happen (X11) also names
    // the windows that were in front between two polls; with one that is
    // not, a switch to a private window and back that falls wholly between
    // two polls is not seen, and a text copied there is judged by its
    // marks and shape alone.
    const bool private_now = desktop_.is_private(desktop_.current());
    const bool private_between = private_since_last_poll();
    const bool private_before = std::exchange(private_before_, private_now) || private_between;

    const auto start = desktop_.clock().monotonic();
    const ToolAnswer answer = desktop_.tools().clipboard_text();
    if (answer.status == ToolStatus::kTimedOut) {
      logger()->error("Clipboard collection failed: {}", answer.error);
      return std::nullopt;
    }
    // A tool that exits non-zero may still have printed the text; an empty
    // clipboard (or one holding only an image) gives nothing either way.
    const std::string cleaned = clean_clipboard_text(answer.text);
    const std::string text = truncate_code_points(cleaned, kMaxChars);
    if (text.empty()) return std::nullopt;

    const std::string digest = md5_hex(text);
    if (private_digests_.contains(digest)) {
      logger()->debug("Clipboard text kept private earlier; not recorded");
      return std::nullopt;
    }
    if (private_now) {
      private_digests_.insert(digest);
      logger()->debug("Private window in front; clipboard not recorded");
      return std::nullopt;
    }
    if (digest != recorded_digest_) {
      const Verdict verdict = judge_new_text(cleaned, private_before, start);
      if (verdict.kind == Verdict::Kind::kKeepPrivate) {
        private_digests_.insert(digest);
        logger()->debug("{}; not recorded", verdict.why);
        return std::nullopt;
      }
      if (verdict.kind == Verdict::Kind::kUndecided) {
        // Asked again at the next poll.
        if (!verdict.why.empty()) logger()->error("Clipboard collection failed: {}", verdict.why);
        return std::nullopt;
      }
      recorded_digest_ = digest;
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

bool ClipboardSource::private_since_last_poll() {
  const DesktopChanges changes = desktop_.tools().take_changes();
  const auto is_private = [this](const WindowSeen& window) { return desktop_.is_private_window(window); };
  // Events dropped in a burst may have named a private window.
  return changes.incomplete ||
         std::any_of(changes.activated.begin(), changes.activated.end(), is_private) ||
         std::any_of(changes.clipboard_owners.begin(), changes.clipboard_owners.end(), is_private);
}

ClipboardSource::Verdict ClipboardSource::judge_new_text(
    std::string_view cleaned, bool private_before, std::chrono::steady_clock::time_point start) {
  using Kind = Verdict::Kind;
  if (private_before) {
    return {Kind::kKeepPrivate, "Clipboard changed while a private window was in front"};
  }
  if (const std::optional<WindowSeen> owner = desktop_.tools().clipboard_owner();
      owner && desktop_.is_private_window(*owner)) {
    return {Kind::kKeepPrivate, "Clipboard owned by a private window"};
  }
  // The whole text read, not only the part kept: a clipboard holding a key
  // comes from where keys are (a configuration file, a terminal), and what
  // stands beside it is no better.
  if (is_credential(cleaned)) return {Kind::kKeepPrivate, "Credential-shaped clipboard text"};

  // Listed after the text is read, the formats are those of that text or of
  // a later clipboard: a marked password could pass only if an unmarked
  // text replaced it within the few milliseconds between the two children.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kProbeBudget - (desktop_.clock().monotonic() - start));
  if (left <= std::chrono::milliseconds::zero()) {
    return {Kind::kUndecided, "no time left to list the clipboard's formats"};
  }
  const ToolAnswer formats = desktop_.tools().clipboard_types(left);
  switch (formats.status) {
    case ToolStatus::kOk:
      if (marked_secret(formats.text)) {
        return {Kind::kKeepPrivate, "Clipboard marked secret by a password manager"};
      }
      return {};
    case ToolStatus::kTimedOut:
      return {Kind::kUndecided, formats.error};
    case ToolStatus::kCancelled:
      return {Kind::kUndecided, {}};  // the monitor is stopping
    case ToolStatus::kFailed:
    case ToolStatus::kMissing:
      break;
  }
  // A clipboard owner that lists no formats has put no marker there either.
  logger()->debug("Clipboard formats not listed: {}", formats.error);
  return {};
}

}  // namespace halvora

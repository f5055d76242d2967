// The clipboard: one observation per distinct clipboard text. The text is
// trimmed and cut to 500 characters, and its identity is the digest of
// that cut text, so the same clipboard gives the same key every cycle and
// only its first sighting passes the Observer's key check.
//
// Some clipboards are never recorded, not even after the user has switched
// away or the marker is gone: their digest (never the text) is remembered
// for the life of the process, and each is said in a debug line only.
// - any text while a private window is in front;
// - a text that changed while a private window was in front at the
//   previous poll (copied in a password manager, then the user switched
//   away before this poll), or, where the desktop reports changes as they
//   happen (X11), while one was in front at any moment since that poll, or
//   whose owner's window was private when it took the clipboard;
// - a text whose owner window is private now;
// - a text a password manager marked as secret (KDE's password-manager hint
//   on X11, the nspasteboard.org concealed and transient types on macOS);
// - a credential-shaped text: a registered secret (the model key) or any
//   shape of base/credentials.hpp, anywhere in what was read.
// Logger "halvora.observations.clipboard".
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/observation_source.hpp"

namespace halvora {

class ClipboardSource final : public ObservationSource {
 public:
  static constexpr std::size_t kMaxChars = 500;
  // Every child of one clipboard probe together (the text, the formats)
  // runs within this.
  static constexpr std::chrono::seconds kProbeBudget{5};

  // `desktop` must outlive the source.
  explicit ClipboardSource(ActiveAppTracker& desktop) : desktop_(desktop) {}

  SourceId id() const override { return SourceId::kClipboard; }
  std::vector<Observation> collect() override;

  // One observation or none; never throws (a failure is logged as
  // "Clipboard collection failed").
  std::optional<Observation> collect_clipboard();

 private:
  // What becomes of a text other than the last recorded one.
  struct Verdict {
    enum class Kind { kRecord, kKeepPrivate, kUndecided };
    Kind kind = Kind::kRecord;
    // The debug line (kept private), or the failure (undecided; empty when
    // the monitor is stopping).
    std::string why;
  };
  // `cleaned` is the whole text read; `start` began the probe's budget.
  // Whether the desktop reported a private window in front, or taking the
  // clipboard, since the last poll.
  bool private_since_last_poll();
  Verdict judge_new_text(std::string_view cleaned, bool private_before,
                         std::chrono::steady_clock::time_point start);

  ActiveAppTracker& desktop_;
  boost::unordered_flat_set<std::string> private_digests_;
  // The last text recorded: unchanged, it needs none of the checks again.
  std::string recorded_digest_;
  bool private_before_ = false;
};

// The clipboard's text cleaned as an observation holds it, before the cut:
// invalid UTF-8 replaced, control characters other than line breaks and
// tabs removed, trimmed.
std::string clean_clipboard_text(std::string_view raw);

// Whether a list of clipboard formats (one a line) holds a password
// manager's marker.
bool marked_secret(std::string_view formats);

}  // namespace halvora

// The clipboard: one observation per distinct clipboard text. The text is
// trimmed and cut to 500 characters, and its identity is the digest of
// that cut text, so the same clipboard gives the same key every cycle and
// only its first sighting passes the Observer's key check.
//
// A text seen while a private window is in front is never recorded, not
// even after the user has switched away: its digest (never the text) is
// remembered for the life of the process.
// Logger "halvora.observations.clipboard".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/observation_source.hpp"

namespace halvora {

class ClipboardSource final : public ObservationSource {
 public:
  static constexpr std::size_t kMaxChars = 500;

  // `desktop` must outlive the source.
  explicit ClipboardSource(ActiveAppTracker& desktop) : desktop_(desktop) {}

  SourceId id() const override { return SourceId::kClipboard; }
  std::vector<Observation> collect() override;

  // One observation or none; never throws (a failure is logged as
  // "Clipboard collection failed").
  std::optional<Observation> collect_clipboard();

 private:
  ActiveAppTracker& desktop_;
  boost::unordered_flat_set<std::string> private_digests_;
};

// The clipboard's text as an observation would hold it: invalid UTF-8
// replaced, control characters other than line breaks and tabs removed,
// trimmed, the first 500 characters.
std::string clipboard_observation_text(std::string_view raw);

}  // namespace halvora

// Mail header values as real mailers write them.
//
// Gmail's metadata replies usually carry headers already decoded, but not
// always: some arrive as RFC 2047 encoded words ("=?UTF-8?Q?Caf=C3=A9?="),
// folded over several lines, with dates in the obsolete forms RFC 5322 still
// asks readers to accept. These helpers turn such values into the text a
// person would read, and leave anything they do not understand as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvora/base/iso_time.hpp"

namespace halvora {

// A header value (From, To, Subject) as display text:
// - folding undone: a line break followed by a space or tab is removed;
// - encoded words "=?charset?Q|B?text?=" decoded for the UTF-8, ISO-8859-1
//   and US-ASCII charsets (names compared without regard to case, an RFC 2231
//   language suffix ignored), wherever they stand, quoted display names
//   included;
// - white space between two adjacent encoded words dropped, and adjacent
//   words of one charset decoded together, so a character split across two
//   words comes out whole;
// - a word with an unknown charset or broken encoding left as written;
//   decoded bytes that are not valid in their charset become U+FFFD.
// Everything else, quoted commas and angle brackets included, is kept.
std::string decode_header_value(std::string_view value);

// An RFC 5322 date-time ("Tue, 1 Jul 2003 10:52:37 +0200") as the instant it
// names. Accepted besides the standard form: no weekday, two- and
// three-digit years, missing seconds, the zone names UT, GMT, EST, EDT, CST,
// CDT, MST, MDT, PST, PDT, single military letters (read as -0000, i.e. UTC,
// as the standard advises), comments such as "(UTC)" and extra white space.
// Names are compared without regard to case. Anything else, including
// out-of-range fields or a missing zone, gives nullopt.
std::optional<Instant> parse_mail_date(std::string_view text);

}  // namespace halvora

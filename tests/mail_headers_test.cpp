#include "halvora/observations/sources/mail_headers.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvora/base/iso_time.hpp"

namespace halvora {
namespace {

struct HeaderCase {
  const char* raw;
  const char* shown;
};

TEST(MailHeadersTest, DecodesEncodedWordsAndLeavesTheRestAsWritten) {
  const HeaderCase cases[] = {
      {"Ada Park <ada@x.org>", "Ada Park <ada@x.org>"},
      {"\"Park, Ada\" <ada@x.org>, Bob <b@x.org>", "\"Park, Ada\" <ada@x.org>, Bob <b@x.org>"},
      {"=?UTF-8?Q?Caf=C3=A9_au_lait?=", "Café au lait"},
      {"=?utf-8?q?caf=c3=a9?=", "café"},
      {"=?UTF-8?B?Q2Fmw6k=?=", "Café"},
      {"=?UTF-8?B?Q2Fmw6k?=", "Café"},  // padding left off
      {"=?ISO-8859-1?Q?Andr=E9?= <a@x.org>", "André <a@x.org>"},
      {"=?iso-8859-1?b?QW5kcuk=?=", "André"},
      {"=?UTF-8*en?Q?Hi?=", "Hi"},
      // Adjacent words join without the white space (or fold) between them.
      {"=?UTF-8?Q?Quarterly_?=\r\n =?UTF-8?Q?report?=", "Quarterly report"},
      {"=?UTF-8?Q?a?= =?ISO-8859-1?Q?=E9?=", "aé"},
      // One character split across two words.
      {"=?UTF-8?B?ww==?= =?UTF-8?B?qQ==?=", "é"},
      {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9t=C3=A9?=", "été"},
      // Between a word and plain text the space stays.
      {"Re: =?UTF-8?Q?Caf=C3=A9?= plans", "Re: Café plans"},
      {"\"=?UTF-8?Q?Park=2C_Ada?=\" <ada@x.org>", "\"Park, Ada\" <ada@x.org>"},
      {"Long subject\r\n continued", "Long subject continued"},
      {"=?UTF-8?Q?"
       "?=",
       ""},  // split: "??=" would read as a trigraph
      // Malformed or unknown: as written.
      {"=?UTF-8?Q?bad=ZZhex?=", "=?UTF-8?Q?bad=ZZhex?="},
      {"=?UTF-8?B?a!b?=", "=?UTF-8?B?a!b?="},
      {"=?UTF-8?B?abcde?=", "=?UTF-8?B?abcde?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?KOI8-R?B?8NLJ18XU?=", "=?KOI8-R?B?8NLJ18XU?="},
      {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end"},
      {"=?UTF-8?Q?two words?=", "=?UTF-8?Q?two words?="},
      {"=?=?UTF-8?Q?x?=", "=?x"},
      {"x =?KOI8-R?Q?a?= =?UTF-8?Q?b?=", "x =?KOI8-R?Q?a?= b"},
      // Bytes invalid in the charset become U+FFFD, never raw bytes.
      {"=?UTF-8?Q?=FF?=", "\uFFFD"},
      {"=?US-ASCII?Q?=E9t=65?=", "\uFFFDte"},
  };
  for (const HeaderCase& c : cases) {
    EXPECT_EQ(decode_header_value(c.raw), c.shown) << c.raw;
  }
}

struct DateCase {
  const char* text;
  const char* utc;  // nullptr: not a date
};

TEST(MailHeadersTest, ParsesStandardAndObsoleteDates) {
  const DateCase cases[] = {
      {"Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T08:52:37+00:00"},
      {"1 Jul 2003 10:52:37 +0200", "2003-07-01T08:52:37+00:00"},
      {"Fri, 21 Nov 1997 09:55:06 -0600", "1997-11-21T15:55:06+00:00"},
      {"Thu, 13 Feb 1969 23:32:54 -0330", "1969-02-14T03:02:54+00:00"},
      {"Mon, 6 Apr 2026 09:30 +0000", "2026-04-06T09:30:00+00:00"},
      {"Mon, 06 Apr 26 09:30:00 GMT", "2026-04-06T09:30:00+00:00"},
      {"6 Apr 99 09:30:00 UT", "1999-04-06T09:30:00+00:00"},
      {"6 Apr 103 09:30:00 +0000", "2003-04-06T09:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 EST", "2026-04-06T14:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 edt", "2026-04-06T13:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 CST", "2026-04-06T15:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 CDT", "2026-04-06T14:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 MST", "2026-04-06T16:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 MDT", "2026-04-06T15:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 PST", "2026-04-06T17:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 PDT", "2026-04-06T16:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 Q", "2026-04-06T09:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 z", "2026-04-06T09:30:00+00:00"},
      {"Mon, 6 Apr 2026 09:30:00 +0000 (UTC)", "2026-04-06T09:30:00+00:00"},
      {"Mon (Monday), 6 Apr 2026 (a (nested) note) 09:30:00 -0000", "2026-04-06T09:30:00+00:00"},
      {"  mon,6   APR  2026\r\n 09 : 30 : 00   +0100  ", "2026-04-06T08:30:00+00:00"},
      {"Wed, 31 Dec 2025 23:59:60 +0000", "2026-01-01T00:00:00+00:00"},
      {"Sun, 29 Feb 2032 12:00:00 +0000", "2032-02-29T12:00:00+00:00"},
      // Not dates.
      {"", nullptr},
      {"2026-04-06T09:30:00Z", nullptr},
      {"Mon, 6 Apr 2026 09:30:00", nullptr},  // no zone
      {"Mon 6 Apr 2026 09:30:00 +0000", nullptr},
      {"Mon, 6 Foo 2026 09:30:00 +0000", nullptr},
      {"Mon, 31 Apr 2026 09:30:00 +0000", nullptr},
      {"Mon, 6 Apr 2026 24:00:00 +0000", nullptr},
      {"Mon, 6 Apr 2026 09:60:00 +0000", nullptr},
      {"Mon, 6 Apr 2026 09:30:00 +2400", nullptr},
      {"Mon, 6 Apr 2026 09:30:00 J", nullptr},
      {"Mon, 6 Apr 2026 09:30:00 CEST", nullptr},
      {"Mon, 6 Apr 1899 09:30:00 +0000", nullptr},
      {"Mon, 6 Apr 2026 09:30:00 +0000 (unclosed", nullptr},
      {"Mon, 6 Apr 2026 09:30:00 +0000 extra", nullptr},
      {"Mon, 6 Apr 2026 9:3:00 +0000", nullptr},
  };
  for (const DateCase& c : cases) {
    const std::optional<Instant> parsed = parse_mail_date(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed) << c.text << " gave " << format_iso_utc(*parsed);
    } else {
      EXPECT_TRUE(parsed.has_value()) << c.text;
      if (parsed) {
        EXPECT_EQ(format_iso_utc(*parsed), c.utc) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace halvora

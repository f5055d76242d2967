// The text of a Messages `attributedBody` blob.
//
// Recent Messages versions leave `message.text` NULL and keep the text only
// in `attributedBody`: an NSAttributedString archived in the old NeXT
// "typedstream" format. The archive opens with a version byte and the
// length-prefixed magic "streamtyped", then walks the object graph: the
// attributed string's class chain (NSMutableAttributedString or
// NSAttributedString, then NSObject), the NSString holding the text with the
// type marker "+", and the text itself as UTF-8 bytes preceded by their
// count, followed by the attribute runs, which are of no interest here.
//
// Counts are typedstream integers: one byte below 0x80; 0x81 and a 2-byte
// little-endian value; 0x82 and a 4-byte little-endian value. Tags 0x83 and
// up are not counts.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// The archived string's bytes as stored (not checked for UTF-8), or empty
// when the blob is not such an archive, holds no string, or is cut short or
// names a count beyond its end. Reads only inside `blob`.
std::string attributed_body_text(std::string_view blob);

// The same for the first bytes of a longer archive: a string that runs past
// the end of `prefix` comes back as far as it goes (its last character
// possibly cut), so the start of a long text is read without the rest.
std::string attributed_body_text_prefix(std::string_view prefix);

}  // namespace halvora

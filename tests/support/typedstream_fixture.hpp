// Builds Messages `attributedBody` blobs as the Messages app archives them:
// an NSMutableAttributedString in the typedstream format, the text's UTF-8
// bytes preceded by their count, then an attribute run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::testing {

// A typedstream count: one byte below 0x80, else 0x81 and two bytes, else
// 0x82 and four bytes, little-endian.
inline std::string typedstream_count(std::uint64_t count) {
  std::string out;
  std::size_t width = 0;
  if (count < 0x80) {
    out += static_cast<char>(count);
  } else if (count <= 0xFFFF) {
    out += '\x81';
    width = 2;
  } else {
    out += '\x82';
    width = 4;
  }
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((count >> (8 * i)) & 0xFF);
  return out;
}

// The archive up to and including the NSString's type marker "+": the
// root class (NSMutableAttributedString or NSAttributedString) and its
// superclasses, then the NSString and its superclass by reference.
inline std::string typedstream_prefix(std::string_view root_class = "NSMutableAttributedString") {
  using namespace std::string_view_literals;
  std::string blob("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84"sv);
  blob += static_cast<char>(root_class.size());
  blob += root_class;
  if (root_class != "NSAttributedString") blob += "\x00\x84\x84\x12NSAttributedString"sv;
  blob += "\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+"sv;
  return blob;
}

// What follows the text: its attribute run (a part number), then the ends.
inline std::string typedstream_suffix() {
  using namespace std::string_view_literals;
  return std::string(
      "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96"
      "\x96\x1d__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84"
      "\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86"sv);
}

inline std::string attributed_body(std::string_view text,
                                   std::string_view root_class = "NSMutableAttributedString") {
  return typedstream_prefix(root_class) + typedstream_count(text.size()) + std::string(text) +
         typedstream_suffix();
}

}  // namespace halvora::testing

// The parts of a page body the link sweep must not touch, and the wiki links
// in it. Each shape is found the way a leftmost, non-overlapping pattern
// search would find it, shortest match first, so the sweep's notion of
// "inside code" or "inside a link" is exact and never depends on how the
// spans were looked for:
//   fenced code     ``` ... ``` (line breaks included)
//   inline code     ` then one or more characters but ` and line feed, then `
//   wiki link       [[target]] or [[target|display]]; the target holds no ],
//                   | or line feed, the display no ] or line feed
//   Markdown link   [text](address); neither holds a line feed, the text no ],
//                   the address no )
// Every scan is linear in the body's length, hostile bodies included.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

// [start, end) byte ranges.
using Span = std::pair<std::size_t, std::size_t>;

// The spans of fenced code, inline code and Markdown links, merged where
// they overlap or touch, in ascending order.
std::vector<Span> code_and_markdown_spans(std::string_view body);

// The spans of the wiki links, in ascending order.
std::vector<Span> wiki_link_spans(std::string_view body);

// The wiki links a scan finds when it starts at `from`, given to `found`
// until it answers false. A scan resumes at the end of each link it finds
// and reads nothing before its start, so started at 0 or at the end of a
// link it finds what a scan of the whole body finds from there.
void scan_wiki_links(std::string_view body, std::size_t from,
                     const std::function<bool(Span)>& found);

// True when `pos` lies inside one of the sorted, merged spans.
bool in_spans(const std::vector<Span>& spans, std::size_t pos);

// The target of every wiki link, untrimmed, in order.
std::vector<std::string_view> wiki_link_targets(std::string_view body);

}  // namespace halvora

#include "halvora/wiki/markdown_spans.hpp"

#include <algorithm>

namespace halvora {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The first position at or after `from` holding one of `stops`, or the
// text's end. A failed match at one start is tried again at the next, so
// the answer is remembered while `from` has not passed it: without that a
// line of ten thousand "[" would be read ten thousand times.
class StopFinder {
 public:
  StopFinder(std::string_view text, std::string_view stops) : text_(text), stops_(stops) {}

  std::size_t operator()(std::size_t from) {
    if (!known_ || from > found_) {
      found_ = text_.find_first_of(stops_, from);
      if (found_ == npos) found_ = text_.size();
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view stops_;
  std::size_t found_ = 0;
  bool known_ = false;
};

void fenced_code(std::string_view body, std::vector<Span>& spans) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = body.find("```", pos);
    if (open == npos) return;
    const std::size_t close = body.find("```", open + 3);
    // No later fence closes this one, nor any that opens further on.
    if (close == npos) return;
    spans.emplace_back(open, close + 3);
    pos = close + 3;
  }
}

void inline_code(std::string_view body, std::vector<Span>& spans) {
  StopFinder stop(body, "`\n");
  std::size_t pos = body.find('`');
  while (pos != npos) {
    const std::size_t end = stop(pos + 1);
    if (end > pos + 1 && end < body.size() && body[end] == '`') {
      spans.emplace_back(pos, end + 1);
      pos = body.find('`', end + 1);
    } else {
      pos = body.find('`', pos + 1);
    }
  }
}

// Calls found(start, end, target) for each wiki link from `from` on, while
// it answers true.
template <typename Found>
void each_wiki_link(std::string_view body, std::size_t from, Found&& found) {
  StopFinder target_stop(body, "]|\n");
  StopFinder display_stop(body, "]\n");
  std::size_t pos = body.find("[[", from);
  while (pos != npos) {
    const std::size_t target_end = target_stop(pos + 2);
    std::size_t close = npos;
    if (target_end > pos + 2 && target_end < body.size()) {
      std::size_t bracket = target_end;
      if (body[target_end] == '|') bracket = display_stop(target_end + 1);
      if (bracket + 1 < body.size() && body[bracket] == ']' && body[bracket + 1] == ']') {
        close = bracket;
      }
    }
    if (close == npos) {
      pos = body.find("[[", pos + 1);
      continue;
    }
    if (!found(pos, close + 2, body.substr(pos + 2, target_end - pos - 2))) return;
    pos = body.find("[[", close + 2);
  }
}

void markdown_links(std::string_view body, std::vector<Span>& spans) {
  StopFinder text_stop(body, "]\n");
  StopFinder address_stop(body, ")\n");
  std::size_t pos = body.find('[');
  while (pos != npos) {
    const std::size_t bracket = text_stop(pos + 1);
    if (bracket > pos + 1 && bracket + 1 < body.size() && body[bracket] == ']' &&
        body[bracket + 1] == '(') {
      const std::size_t paren = address_stop(bracket + 2);
      if (paren > bracket + 2 && paren < body.size() && body[paren] == ')') {
        spans.emplace_back(pos, paren + 1);
        pos = body.find('[', paren + 1);
        continue;
      }
    }
    pos = body.find('[', pos + 1);
  }
}

}  // namespace

std::vector<Span> code_and_markdown_spans(std::string_view body) {
  std::vector<Span> spans;
  fenced_code(body, spans);
  inline_code(body, spans);
  markdown_links(body, spans);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

bool in_spans(const std::vector<Span>& spans, std::size_t pos) {
  const auto after = std::upper_bound(spans.begin(), spans.end(), pos,
                                      [](std::size_t p, const Span& span) { return p < span.first; });
  return after != spans.begin() && pos < std::prev(after)->second;
}

std::vector<Span> wiki_link_spans(std::string_view body) {
  std::vector<Span> spans;
  scan_wiki_links(body, 0, [&](Span span) {
    spans.push_back(span);
    return true;
  });
  return spans;
}

void scan_wiki_links(std::string_view body, std::size_t from,
                     const std::function<bool(Span)>& found) {
  each_wiki_link(body, from, [&](std::size_t start, std::size_t end, std::string_view) {
    return found({start, end});
  });
}

std::vector<std::string_view> wiki_link_targets(std::string_view body) {
  std::vector<std::string_view> targets;
  each_wiki_link(body, 0, [&](std::size_t, std::size_t, std::string_view target) {
    targets.push_back(target);
    return true;
  });
  return targets;
}

}  // namespace halvora

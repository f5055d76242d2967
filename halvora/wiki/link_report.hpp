// What one sweep that links entity mentions in the wiki did (or would do).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvora {

struct LinkifyReport {
  int pages_scanned = 0;
  int pages_changed = 0;
  int links_added = 0;
  std::map<std::string, int> links_by_slug;
  // (source page, missing target slug)
  std::vector<std::pair<std::string, std::string>> broken_refs;
};

}  // namespace halvora

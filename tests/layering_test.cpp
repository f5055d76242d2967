// The build keeps each layer to the headers of the layers it links, but only
// for includes spelled from the root ("halvora/<layer>/..."): a relative one
// ("../agent/x.hpp", "x.hpp") is found beside the including file by any
// compiler and slips past that rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {
namespace {

namespace fs = std::filesystem;

// The quoted include of a line that names a file other than from the root.
bool is_relative_include(std::string_view line) {
  const std::size_t hash = line.find_first_not_of(" \t");
  if (hash == std::string_view::npos || line[hash] != '#') return false;
  std::string_view rest = line.substr(hash + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (!rest.starts_with("include")) return false;
  rest.remove_prefix(7);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (!rest.starts_with('"')) return false;  // <...> names a package's header
  const std::string_view path = rest.substr(1, rest.find('"', 1) - 1);
  return !path.starts_with("halvora/") || path.find("..") != std::string_view::npos;
}

TEST(Layering, RelativeIncludesAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {"#include \"halvora/agent/agent_loop.hpp\"", false},
      {"#include <boost/json.hpp>", false},
      {"// #include \"../agent/x.hpp\"", false},
      {"#include \"../agent/async.hpp\"", true},
      {"  #  include \"chat_store_detail.hpp\"", true},
      {"#include \"halvora/wiki/../agent/agent_loop.hpp\"", true},
  };
  for (const auto& [line, relative] : cases) EXPECT_EQ(is_relative_include(line), relative) << line;
}

TEST(Layering, NoSourceOfTheProgramIncludesByARelativePath) {
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(fs::path(HALVORA_SOURCE_DIR) / "halvora")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    ++files;
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (is_relative_include(line)) {
        found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 0u) << "no sources found under " << HALVORA_SOURCE_DIR;
  EXPECT_TRUE(found.empty()) << [&] {
    std::string all;
    for (const std::string& line : found) all += line + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace halvora

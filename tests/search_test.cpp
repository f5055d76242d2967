#include "halvora/search/search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/core/logging.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using Args = std::vector<std::string>;

// The real runner, recording what it was asked and optionally cutting the
// time limit so that the timeout path runs without waiting seconds.
class RecordingRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    requests.push_back(request);
    ProcessRequest shortened = request;
    if (timeout_cap) shortened.timeout = std::min(shortened.timeout, *timeout_cap);
    return inner_.run(shortened);
  }

  std::optional<std::chrono::milliseconds> timeout_cap;
  std::vector<ProcessRequest> requests;

 private:
  SystemProcessRunner inner_;
};

class ThrowingRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest&) override { throw std::runtime_error("no processes"); }
};

using testing::LogCapture;

std::string current_path_variable() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "/usr/bin:/bin" : path;
}

// A fake `qmd` on PATH that records its arguments (one a line) and working
// folder, prints a fixture and exits with a chosen status.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "home");
  }

  void fake_qmd(const std::string& output, int exit_code = 0, const std::string& extra = "") {
    write_text(tmp_ / "fixture", output);
    const fs::path script = tmp_ / "bin" / "qmd";
    write_text(script, fmt::format("#!/bin/bash\n"
                                   "printf '%s\\n' \"$@\" > '{}'\n"
                                   "pwd > '{}'\n"
                                   "{}"
                                   "cat '{}'\n"
                                   "exit {}\n",
                                   (tmp_ / "args").string(), (tmp_ / "cwd").string(), extra,
                                   (tmp_ / "fixture").string(), exit_code));
    fs::permissions(script, fs::perms::owner_all);
  }

  // The arguments after "qmd" of its last run; empty when it never ran.
  Args qmd_args() const {
    if (!fs::exists(tmp_ / "args")) return {};
    Args args;
    std::istringstream lines(read_text(tmp_ / "args"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  fs::path qmd_cwd() const {
    std::string cwd = read_text(tmp_ / "cwd");
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    return cwd;
  }

  TempDir tmp_;
  ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":" + current_path_variable()};
  RecordingRunner runner_;
  SearchTool tool_{runner_, tmp_ / "home"};
};

constexpr const char* kRows = R"([
  {"docid": "#1", "score": 0.9, "file": "qmd://wiki/index.md", "title": "Index"},
  {"docid": "#2", "score": 0.8, "file": "qmd://wiki/people/ada-park.md"},
  {"docid": "#3", "score": 0.7, "file": "qmd://wiki/people/ada-park.md"},
  {"docid": "#4", "score": null, "file": "qmd://wiki/projects/roof-repair.md"},
  {"docid": "#5", "file": "qmd://wiki/people/INDEX.MD"},
  {"docid": "#6", "score": 2, "file": "qmd://wiki/people/bo.md"},
  {"docid": "#7", "score": 0.1, "file": "qmd://wiki/people/cy.md"}
])";

TEST_F(SearchTest, SearchFilesRunsQmdAndFiltersItsRows) {
  fake_qmd(kRows);
  SearchOptions options;
  options.collection = "wiki";
  options.limit = 6;
  options.exclude_basenames = {"Index.md"};

  const std::vector<SearchHit> hits = search_files(tool_, "Ada Park", options);

  EXPECT_EQ((Args{"search", "Ada Park", "--json", "-n", "12", "--collection", "wiki"}), qmd_args());
  EXPECT_EQ(fs::canonical(tmp_ / "home"), fs::canonical(qmd_cwd()));
  ASSERT_EQ(1u, runner_.requests.size());
  EXPECT_EQ(std::chrono::seconds(10), runner_.requests[0].timeout);
  // index.md is excluded in any case, the duplicate keeps its first score,
  // a null score counts as 0.
  EXPECT_EQ((std::vector<SearchHit>{{"qmd://wiki/people/ada-park.md", 0.8},
                                    {"qmd://wiki/projects/roof-repair.md", 0},
                                    {"qmd://wiki/people/bo.md", 2},
                                    {"qmd://wiki/people/cy.md", 0.1}}),
            hits);
}

TEST_F(SearchTest, LimitStopsTakingRows) {
  fake_qmd(kRows);
  SearchOptions options;
  options.limit = 2;

  EXPECT_EQ((std::vector<SearchHit>{{"qmd://wiki/index.md", 0.9},
                                    {"qmd://wiki/people/ada-park.md", 0.8}}),
            search_files(tool_, "ada", options));
  EXPECT_EQ((Args{"search", "ada", "--json", "-n", "4"}), qmd_args());
}

TEST_F(SearchTest, VsearchFilesUsesVectorSearchWithItsOwnLimit) {
  fake_qmd(R"([{"score": 0.5, "file": "qmd://Halvora/people/ada-park.md"}])");
  SearchOptions options;
  options.collection = "Halvora";

  EXPECT_EQ((std::vector<SearchHit>{{"qmd://Halvora/people/ada-park.md", 0.5}}),
            vsearch_files(tool_, "who fixed the roof", options));
  EXPECT_EQ(
      (Args{"vsearch", "who fixed the roof", "--json", "-n", "20", "--collection", "Halvora"}),
      qmd_args());
  ASSERT_EQ(1u, runner_.requests.size());
  EXPECT_EQ(std::chrono::seconds(30), runner_.requests[0].timeout);
}

TEST_F(SearchTest, UnusableOutputGivesNoHits) {
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
  } cases[] = {
      {"not JSON", "Error: no such collection\n", 0},
      {"JSON object", R"({"file": "qmd://wiki/a.md", "score": 1})", 0},
      {"white space only", " \n\t\n", 0},
      {"nothing", "", 0},
      {"truncated array", R"([{"file": "qmd://wiki/a.md")", 0},
      {"rows that are not usable objects",
       R"([1, "qmd://wiki/a.md", null, {"score": 1}, {"file": ""}, {"file": 7}])", 0},
      {"non-zero exit", R"([{"file": "qmd://wiki/a.md", "score": 1}])", 1},
  };
  for (const Case& c : cases) {
    fake_qmd(c.output, c.exit_code);
    EXPECT_EQ(std::vector<SearchHit>{}, search_files(tool_, "ada")) << c.name;
    EXPECT_EQ(std::vector<SearchHit>{}, vsearch_files(tool_, "ada")) << c.name;
  }
}

TEST_F(SearchTest, QueriesThatCannotFindAnythingDoNotRunQmd) {
  fake_qmd(kRows);
  SearchOptions no_room;
  no_room.limit = 0;

  EXPECT_TRUE(search_files(tool_, "").empty());
  EXPECT_TRUE(vsearch_files(tool_, " \t\n").empty());
  EXPECT_TRUE(search_files(tool_, "ada", no_room).empty());
  EXPECT_EQ("", search(tool_, "  "));
  EXPECT_TRUE(runner_.requests.empty());
}

// qmd takes any argument that begins with "-" as an option, wherever it
// stands; a query must stay a query.
TEST_F(SearchTest, QueryThatLooksLikeAnOptionStaysTheQuery) {
  fake_qmd(kRows);
  search_files(tool_, "--index=other");
  EXPECT_EQ((Args{"search", " --index=other", "--json", "-n", "20"}), qmd_args());
  vsearch_files(tool_, "-n 1");
  EXPECT_EQ((Args{"vsearch", " -n 1", "--json", "-n", "20"}), qmd_args());
  search(tool_, "-c other");
  EXPECT_EQ((Args{"search", " -c other"}), qmd_args());
  search_files(tool_, "Ada-Park -x");
  EXPECT_EQ("Ada-Park -x", qmd_args().at(1));
}

TEST_F(SearchTest, SlowQmdIsStoppedAndLogged) {
  fake_qmd(kRows, 0, "sleep 30\n");
  runner_.timeout_cap = std::chrono::milliseconds(200);
  LogCapture log;

  EXPECT_TRUE(search_files(tool_, "ada").empty());
  EXPECT_TRUE(vsearch_files(tool_, "ada").empty());
  EXPECT_EQ("", search(tool_, "ada"));
  refresh_index(tool_);

  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("halvora.llm.search WARNING qmd subprocess failed "
                                         "(qmd search): "))
      << text;
  EXPECT_NE(std::string::npos, text.find("qmd subprocess failed (qmd vsearch): ")) << text;
  EXPECT_NE(std::string::npos, text.find("QMD search failed: ")) << text;
  ASSERT_EQ(4u, runner_.requests.size());
  EXPECT_EQ((Args{"qmd", "update"}), runner_.requests[3].argv);
  EXPECT_EQ(std::chrono::seconds(15), runner_.requests[3].timeout);
  EXPECT_EQ(tmp_ / "home", runner_.requests[3].working_dir);
}

TEST_F(SearchTest, MissingQmdGivesEmptyResults) {
  ScopedEnv no_qmd("PATH", (tmp_ / "bin").string());
  LogCapture log;

  EXPECT_TRUE(search_files(tool_, "ada").empty());
  EXPECT_EQ("", search(tool_, "ada"));
  refresh_index(tool_);

  EXPECT_NE(std::string::npos, log.text().find("qmd subprocess failed (qmd search): "))
      << log.text();
  EXPECT_NE(std::string::npos, log.text().find("QMD search failed: ")) << log.text();
}

TEST_F(SearchTest, ARunnerThatThrowsGivesEmptyResults) {
  ThrowingRunner throwing;
  const SearchTool tool{throwing, tmp_ / "home"};
  LogCapture log;

  EXPECT_TRUE(search_files(tool, "ada").empty());
  EXPECT_TRUE(vsearch_files(tool, "ada").empty());
  EXPECT_EQ("", search(tool, "ada"));
  EXPECT_NO_THROW(refresh_index(tool));
  EXPECT_NE(std::string::npos, log.text().find("QMD search failed: no processes")) << log.text();
}

constexpr const char* kTextOutput =
    "Warning: 3 documents need embeddings.\n"
    "qmd://wiki/people/ada-park.md:6 #507cb5\r\n"
    "Title: Ada Park\n"
    "Score:  82%\n"
    "\n"
    "@@ -5,3 @@ (4 before, 0 after)\n"
    "Ada Park is the roofer\n"
    "  \t\n"
    "who fixed the garage roof.\n"
    "\n"
    "qmd://wiki/projects/roof-repair.md:1 #6ebf19\n"
    "Title: Roof repair\n"
    "# Roof repair\n"
    "qmd://wiki/index.md:3 #627b5c\n"
    "- people/ada-park";

TEST_F(SearchTest, SearchRendersTextOutputAsChunks) {
  fake_qmd(kTextOutput);

  EXPECT_EQ(
      "Warning: 3 documents need embeddings.\n"
      "---\n"
      "qmd://wiki/people/ada-park.md:6 #507cb5\n"
      "Ada Park is the roofer\n"
      "who fixed the garage roof.",
      search(tool_, "roof", 2, "wiki"));
  EXPECT_EQ((Args{"search", "roof", "--collection", "wiki"}), qmd_args());
  ASSERT_EQ(1u, runner_.requests.size());
  EXPECT_EQ(std::chrono::seconds(10), runner_.requests[0].timeout);

  EXPECT_EQ(
      "Warning: 3 documents need embeddings.\n"
      "---\n"
      "qmd://wiki/people/ada-park.md:6 #507cb5\n"
      "Ada Park is the roofer\n"
      "who fixed the garage roof.\n"
      "---\n"
      "qmd://wiki/projects/roof-repair.md:1 #6ebf19\n"
      "# Roof repair\n"
      "---\n"
      "qmd://wiki/index.md:3 #627b5c\n"
      "- people/ada-park",
      search(tool_, "roof"));
  EXPECT_EQ((Args{"search", "roof"}), qmd_args());
}

TEST_F(SearchTest, SearchGivesNothingWhenQmdFails) {
  fake_qmd(kTextOutput, 2);
  EXPECT_EQ("", search(tool_, "roof"));
  fake_qmd("\n\nTitle: nothing\n");
  EXPECT_EQ("", search(tool_, "roof"));
}

// The installed tool (scripts/setup-tools.sh), over a small wiki of its own.
class RealQmdTest : public ::testing::Test {
 protected:
  static bool installed() {
    const fs::path tools = fs::path(HALVORA_QMD).parent_path().parent_path();
    return fs::exists(tools / "node_modules" / "@tobilu" / "qmd" / "package.json");
  }

  void SetUp() override {
    if (!installed()) {
      GTEST_SKIP() << "qmd is not installed; run scripts/setup-tools.sh";
    }
    fs::create_directories(tmp_ / "home");
    write_text(tmp_ / "wiki" / "index.md", "# Index\n\n- [[people/ada-park]]\n");
    write_text(tmp_ / "wiki" / "projects" / "roof-repair.md",
               "# Roof repair\n\nThe garage leaked in March.\n");
    ProcessRequest add;
    add.argv = {"qmd", "collection", "add", (tmp_ / "wiki").string(), "--name", "wiki"};
    add.working_dir = tmp_ / "home";
    const ProcessResult result = runner_.run(add);
    ASSERT_TRUE(result.ok()) << result.error_message << result.out << result.err;
  }

  TempDir tmp_;
  ScopedEnv path_{"PATH",
                  fs::path(HALVORA_QMD).parent_path().string() + ":" + current_path_variable()};
  // qmd keeps its index and configuration under these.
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv qmd_config_{"QMD_CONFIG_DIR", std::nullopt};
  ScopedEnv index_path_{"INDEX_PATH", std::nullopt};
  SystemProcessRunner runner_;
  SearchTool tool_{runner_, tmp_ / "home"};
};

TEST_F(RealQmdTest, FindsAPageAddedBeforeTheRefresh) {
  write_text(tmp_ / "wiki" / "people" / "ada-park.md",
             "---\ntitle: Ada Park\n---\n# Ada Park\n\nAda is the roofer who fixed the garage.\n");
  SearchOptions options;
  options.collection = "wiki";
  EXPECT_TRUE(search_files(tool_, "roofer", options).empty());

  refresh_index(tool_);

  const std::vector<SearchHit> hits = search_files(tool_, "roofer", options);
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ("qmd://wiki/people/ada-park.md", hits[0].uri);

  options.exclude_basenames = {"index.md"};
  std::vector<std::string> uris;
  for (const SearchHit& hit : search_files(tool_, "ada", options)) uris.push_back(hit.uri);
  EXPECT_EQ((std::vector<std::string>{"qmd://wiki/people/ada-park.md"}), uris);

  // A leading "-word" reaches qmd as its own "without word" syntax.
  uris.clear();
  for (const SearchHit& hit : search_files(tool_, "-roofer garage", options)) {
    uris.push_back(hit.uri);
  }
  EXPECT_EQ((std::vector<std::string>{"qmd://wiki/projects/roof-repair.md"}), uris);

  const std::string text = search(tool_, "roofer", 5, "wiki");
  EXPECT_TRUE(text.starts_with("qmd://wiki/people/ada-park.md")) << text;
  EXPECT_NE(std::string::npos, text.find("Ada is the roofer who fixed the garage.")) << text;
}

TEST_F(RealQmdTest, VectorSearchWithoutEmbeddingsFindsNothing) {
  SearchOptions options;
  options.collection = "wiki";
  EXPECT_TRUE(vsearch_files(tool_, "garage").empty());
  EXPECT_TRUE(vsearch_files(tool_, "garage", options).empty());
}

}  // namespace
}  // namespace halvora

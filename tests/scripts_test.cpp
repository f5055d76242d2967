// The scripts README.md sends people to, run from a copy of the repository
// whose setup, cmake and program are stand-ins that record what they were
// asked to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvora/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

void write_program(const fs::path& path, const std::string& text) {
  write_text(path, "#!/bin/sh\n" + text);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(MonitorScript, BuildsOnlyTheProgramAndRunsItWithTheProjectTools) {
  testing::TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo / "scripts");
  fs::copy_file(fs::path(HALVORA_SOURCE_DIR) / "scripts/monitor.sh", repo / "scripts/monitor.sh");
  fs::permissions(repo / "scripts/monitor.sh", fs::perms::owner_all);
  write_program(repo / "scripts/setup.sh", "exit 0\n");
  write_program(repo / "tools/bin/qmd", "exit 0\n");
  write_program(tmp / "bin/cmake", "echo \"cmake $*\" >> '" + (tmp / "calls").string() + R"sh('
if [ "$1" = --build ]; then
  mkdir -p build/default
  printf '#!/bin/sh\necho "qmd: $(command -v qmd)"\necho "arguments: $*"\n' > build/default/halvora
  chmod +x build/default/halvora
fi
)sh");

  ProcessRequest request;
  request.argv = {(repo / "scripts/monitor.sh").string(), "--extra"};
  request.env = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}};
  const ProcessResult result = system_process_runner().run(request);
  ASSERT_TRUE(result.ok()) << failure_summary(result);

  EXPECT_EQ("cmake --preset default\ncmake --build --preset default --target halvora\n",
            read_text(tmp / "calls"));
  EXPECT_EQ("qmd: " + fs::canonical(repo).string() + "/tools/bin/qmd\narguments: monitor --extra\n",
            result.out);
}

}  // namespace
}  // namespace halvora

#include "core/session_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace recorder {
namespace {

std::string chunk_name(std::int64_t index, const char* extension) {
  char name[48];
  std::snprintf(name, sizeof name, "chunk-%03lld.%s", static_cast<long long>(index), extension);
  return name;
}

}  // namespace

std::string chunk_wav_name(std::int64_t index) { return chunk_name(index, "wav"); }

std::string chunk_done_name(std::int64_t index) { return chunk_name(index, "done"); }

std::string merged_name(const std::string& chunk_name) { return "merged-" + chunk_name; }

bool create_empty_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace recorder

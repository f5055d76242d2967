#include "halvora/platform/process_identity.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>

#include <cstring>
#else
#include <fstream>
#include <iterator>
#endif

namespace halvora {
namespace {

std::vector<std::string> split_nul(const char* begin, const char* end) {
  std::vector<std::string> args;
  while (begin < end) {
    const char* stop = begin;
    while (stop < end && *stop != '\0') ++stop;
    args.emplace_back(begin, stop);
    begin = stop + 1;
  }
  return args;
}

}  // namespace

#if defined(__APPLE__)

// KERN_PROCARGS2 gives: argc (int), the executable path, NUL padding, then
// argc NUL-terminated arguments, then the environment.
std::optional<std::vector<std::string>> process_arguments(int pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  int max_size_mib[2] = {CTL_KERN, KERN_ARGMAX};
  int arg_max = 0;
  size_t size = sizeof(arg_max);
  if (::sysctl(max_size_mib, 2, &arg_max, &size, nullptr, 0) != 0 || arg_max <= 0) {
    return std::nullopt;
  }
  std::vector<char> buffer(static_cast<size_t>(arg_max));
  size = buffer.size();
  if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
    return std::nullopt;
  }
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof(argc));
  const char* p = buffer.data() + sizeof(argc);
  const char* end = buffer.data() + size;
  while (p < end && *p != '\0') ++p;  // executable path
  while (p < end && *p == '\0') ++p;  // padding
  std::vector<std::string> args = split_nul(p, end);
  if (argc < 0 || args.size() < static_cast<size_t>(argc)) return std::nullopt;
  args.resize(static_cast<size_t>(argc));
  return args;
}

std::optional<std::string> process_name(int pid) {
  if (pid <= 0) return std::nullopt;
  char name[2 * MAXCOMLEN + 1] = {};
  const int length = ::proc_name(pid, name, sizeof(name));
  if (length <= 0) return std::nullopt;
  return std::string(name, static_cast<std::size_t>(length));
}

#else

std::optional<std::vector<std::string>> process_arguments(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A zombie (ended, not yet reaped) has an empty command line.
  if (raw.empty()) return std::nullopt;
  return split_nul(raw.data(), raw.data() + raw.size());
}

std::optional<std::string> process_name(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
  if (!in) return std::nullopt;
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

#endif

bool process_exists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

SignalResult send_signal(int pid, int signal_number) {
  // pid 0 and negative values address process groups; never send those here.
  if (pid <= 0) return SignalResult::kNoProcess;
  if (::kill(pid, signal_number) == 0) return SignalResult::kSent;
  return errno == EPERM ? SignalResult::kNotPermitted : SignalResult::kNoProcess;
}

}  // namespace halvora

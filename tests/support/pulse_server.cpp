#include "tests/support/pulse_server.hpp"

#include <vector>

#include "halvora/platform/process_runner.hpp"
#include "tests/support/eventually.hpp"

namespace halvora::testing {
namespace {

ProcessResult run(std::vector<std::string> argv) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = std::chrono::seconds(30);
  return system_process_runner().run(request);
}

}  // namespace

PulseServer::PulseServer() {
  runtime_.emplace("PULSE_RUNTIME_PATH", (dir_ / "run").string());
  state_.emplace("PULSE_STATE_PATH", (dir_ / "state").string());
  const ProcessResult started =
      run({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--system=false", "-n",
           "--load=module-native-protocol-unix",
           "--load=module-null-sink sink_name=halvora_test"});
  if (!started.ok()) {
    error_ = "pulseaudio did not start: " + failure_summary(started);
    return;
  }
  if (!eventually([] { return run({"pactl", "info"}).ok(); })) {
    error_ = "pulseaudio does not answer";
    return;
  }
  for (const auto& [what, name] : {std::pair<const char*, const char*>{"set-default-sink", "halvora_test"},
                                   {"set-default-source", "halvora_test.monitor"}}) {
    const ProcessResult set = run({"pactl", what, name});
    if (!set.ok()) error_ = std::string("pactl ") + what + ": " + failure_summary(set);
  }
}

PulseServer::~PulseServer() { (void)run({"pulseaudio", "--kill"}); }  // gone with its folder anyway

bool PulseServer::play(const std::filesystem::path& wav) const {
  return run({"paplay", "--device=halvora_test", wav.string()}).ok();
}

bool speak_to_file(const std::string& words, const std::filesystem::path& wav) {
  return run({"espeak-ng", "-w", wav.string(), words}).ok();
}

}  // namespace halvora::testing

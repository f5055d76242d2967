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
  server_ =
      ChildProcess::start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                           "--use-pid-file=no", "-n", "--load=module-native-protocol-unix",
                           "--load=module-null-sink sink_name=halvora_test"},
                          dir_ / "pulseaudio.log", &error_);
  if (!server_) return;
  if (!eventually([] { return run({"pactl", "info"}).ok(); })) {
    error_ = "pulseaudio does not answer: " + read_text(dir_ / "pulseaudio.log");
    return;
  }
  for (const auto& [what, name] :
       {std::pair<const char*, const char*>{"set-default-sink", "halvora_test"},
        {"set-default-source", "halvora_test.monitor"}}) {
    const ProcessResult set = run({"pactl", what, name});
    if (!set.ok()) error_ = std::string("pactl ") + what + ": " + failure_summary(set);
  }
  // An idle null sink renders in blocks of seconds and drops what is played
  // into it meanwhile; an endless quiet stream keeps it rendering steadily,
  // as a sound card would.
  keep_rendering_ = ChildProcess::start({"paplay", "--raw", "--format=s16le", "--rate=16000",
                                         "--channels=1", "--latency-msec=50", "/dev/zero"},
                                        {}, &error_);
}

PulseServer::~PulseServer() = default;

bool PulseServer::play(const std::filesystem::path& wav) const {
  return run({"paplay", "--device=halvora_test", wav.string()}).ok();
}

bool speak_to_file(const std::string& words, const std::filesystem::path& wav) {
  return run({"espeak-ng", "-w", wav.string(), words}).ok();
}

}  // namespace halvora::testing

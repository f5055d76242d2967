#include "support/pulse_server.hpp"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>

namespace recorder::testing {

PulseServer::PulseServer() {
  const auto runtime = home_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  ::setenv("HOME", home_.path().c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  // -n: none of the machine's default modules; as root PulseAudio only warns
  // outside --system mode, which would need the system-wide daemon setup.
  server_ = std::make_unique<Program>(
      Launch{{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
              "--disallow-exit", "--load=module-native-protocol-unix",
              "--load=module-null-sink sink_name=halvora_test"},
             home_.path() / "pulseaudio.log",
             std::nullopt,
             std::nullopt});
  const bool up = eventually([] { return run({"pactl", "info"}) == 0; }, std::chrono::seconds(15));
  if (!up) {
    throw std::runtime_error("the private PulseAudio server did not start; its log: " +
                             read_text(home_.path() / "pulseaudio.log"));
  }
  // An idle null sink renders in two-second blocks and drops what is played
  // into it meanwhile; an endless quiet stream with a short latency keeps it
  // rendering steadily, as a sound card would.
  keep_running_ =
      std::make_unique<Program>(Launch{{"paplay", "--raw", "--format=s16le", "--rate=16000",
                                        "--channels=1", "--latency-msec=50", "/dev/zero"},
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt});
}

PulseServer::~PulseServer() {
  keep_running_.reset();
  server_->signal(SIGTERM);
  (void)server_->wait_for_exit(std::chrono::seconds(5));
}

void PulseServer::play(const std::filesystem::path& wav) const {
  if (run({"paplay", "--latency-msec=50", wav.string()}) != 0)
    throw std::runtime_error("paplay failed");
}

}  // namespace recorder::testing

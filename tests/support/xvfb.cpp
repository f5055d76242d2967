#include "tests/support/xvfb.hpp"

#include <csignal>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "halvora/base/strings.hpp"
#include "halvora/platform/process_identity.hpp"

namespace halvora::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(20);
// The X tools come from the system, whatever PATH a test has narrowed its
// own process to.
constexpr char kToolPath[] = "/usr/local/bin:/usr/bin:/bin";

// A long-running X client on the display, through env so its PATH and
// DISPLAY are ours.
std::unique_ptr<ChildProcess> start_client(const std::string& display,
                                           std::vector<std::string> argv, const fs::path& output,
                                           std::string* error) {
  argv.insert(argv.begin(),
              {"/usr/bin/env", std::string("PATH=") + kToolPath, "DISPLAY=" + display});
  return ChildProcess::start(argv, output, error);
}

ProcessResult run_on(const std::string& display, const std::vector<std::string>& argv,
                     std::optional<std::string> input = std::nullopt) {
  ProcessRequest request;
  request.argv = argv;
  request.timeout = std::chrono::seconds(10);
  request.stdin_data = std::move(input);
  request.env = {{"DISPLAY", display}, {"PATH", kToolPath}};
  return system_process_runner().run(request);
}

template <typename Done>
bool wait_for(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace

Xvfb::Xvfb(XvfbOptions options) {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::string why = "no display number tried";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int number = 200 + static_cast<int>(pick() % 3000);
    // Taken (or left behind) by another server.
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
        fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
      continue;
    }
    const std::string display = ":" + std::to_string(number);
    std::string error;
    std::vector<std::string> argv{"Xvfb",      display, "-screen", "0",         options.screen,
                                  "-nolisten", "tcp",   "-br",     "-noreset"};
    for (const std::string& extension : options.without_extensions) {
      argv.insert(argv.end(), {"-extension", extension});
    }
    server_ = start_client(display, argv, dir_ / "xvfb.log", &error);
    if (!server_) {
      throw std::runtime_error("cannot start Xvfb (install the xvfb package): " + error);
    }
    const bool up = wait_for(
        [&] { return run_on(display, {"xdpyinfo"}).ok() || server_->wait_for({}).has_value(); },
        kStartLimit);
    if (up && !server_->wait_for({}).has_value()) {
      display_ = display;
      // What xdotool asks before it trusts _NET_ACTIVE_WINDOW.
      run({"xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED",
           "_NET_ACTIVE_WINDOW"});
      return;
    }
    why = "Xvfb " + display + " did not accept connections: " + read_text(dir_ / "xvfb.log");
    server_.reset();
  }
  throw std::runtime_error("cannot start a private X display: " + why);
}

Xvfb::~Xvfb() {
  if (server_) {
    server_->interrupt();
    if (!server_->wait_for(std::chrono::seconds(5))) server_->kill();
  }
}

void Xvfb::kill() {
  if (!server_) return;
  server_->kill();
  static_cast<void>(server_->wait_for(std::chrono::seconds(5)));
  server_.reset();
}

void Xvfb::pause() {
  if (server_) static_cast<void>(send_signal(server_->pid(), SIGSTOP));
}

void Xvfb::resume() {
  if (server_) static_cast<void>(send_signal(server_->pid(), SIGCONT));
}

std::string Xvfb::run(const std::vector<std::string>& argv) {
  const ProcessResult result = run_on(display_, argv);
  if (!result.ok()) {
    throw std::runtime_error(argv.front() + " failed on " + display_ + ": " +
                             failure_summary(result));
  }
  return result.out;
}

std::unique_ptr<ChildProcess> Xvfb::open_window(const std::string& title, std::string* window) {
  std::string error;
  auto xterm = start_client(display_,
                            {"xterm", "-T", title, "-geometry", "160x50+0+0", "-e", "sleep", "600"},
                            dir_ / "xterm.log", &error);
  if (!xterm) throw std::runtime_error("cannot start xterm (install xterm): " + error);
  std::string found;
  const bool mapped = wait_for(
      [&] {
        const ProcessResult result =
            run_on(display_, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        found = std::string(trim(result.out));
        return result.ok() && !found.empty();
      },
      std::chrono::seconds(20));
  if (!mapped) throw std::runtime_error("xterm window '" + title + "' never appeared");
  *window = found.substr(0, found.find('\n'));
  return xterm;
}

void Xvfb::activate(const std::string& window) {
  run({"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", window});
}

void Xvfb::set_clipboard(const std::string& text, const std::vector<std::string>& marker_targets,
                         const std::string& owner_title) {
  const fs::path file = dir_ / ("clipboard." + std::to_string(clipboards_.size()));
  write_text(file, text);
  std::string error;
  // Either owner serves the selection until another takes it; the handle
  // ends it with the display at the latest. xclip does so in the
  // foreground with -quiet.
  std::vector<std::string> argv{"xclip", "-quiet", "-i", "-selection", "clipboard", file.string()};
  if (!marker_targets.empty() || !owner_title.empty()) {
    argv = {HALVORA_CLIPBOARD_OWNER};
    if (!owner_title.empty()) argv.push_back("--title=" + owner_title);
    argv.push_back(text);
    argv.insert(argv.end(), marker_targets.begin(), marker_targets.end());
  }
  auto owner = start_client(display_, argv, dir_ / "clipboard-owner.log", &error);
  if (!owner) {
    throw std::runtime_error("cannot start " + argv.front() +
                             (marker_targets.empty() ? " (install xclip): " : ": ") + error);
  }
  clipboards_.push_back(std::move(owner));
  const bool served = wait_for(
      [&] {
        return run_on(display_, {"xclip", "-o", "-selection", "clipboard"}).out == text;
      },
      std::chrono::seconds(10));
  if (!served) throw std::runtime_error("the clipboard never held the text");
}

void Xvfb::own_clipboard(const std::vector<std::string>& options, const std::string& text) {
  std::vector<std::string> argv{HALVORA_CLIPBOARD_OWNER};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(text);
  std::string error;
  const fs::path said = dir_ / ("owner." + std::to_string(clipboards_.size()) + ".log");
  auto owner = start_client(display_, argv, said, &error);
  if (!owner) throw std::runtime_error("cannot start " + argv.front() + ": " + error);
  clipboards_.push_back(std::move(owner));
  // A silent owner cannot be asked; it says when it owns the selection.
  const bool owned = wait_for(
      [&] { return fs::exists(said) && read_text(said).find("owning") != std::string::npos; },
      std::chrono::seconds(10));
  if (!owned) throw std::runtime_error("the owner never took the clipboard");
}

}  // namespace halvora::testing

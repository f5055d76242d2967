// A private X display for desktop tests: Xvfb on a free display number,
// reachable only through its local socket (-nolisten tcp), stopped with the
// object. There is no window manager, so the helper plays its part in the
// one way the probes notice: it sets the root window's _NET_ACTIVE_WINDOW
// (and announces it in _NET_SUPPORTED), as a window manager would on focus.
//
// Construction throws std::runtime_error with a clear message when the
// display cannot be started: a test that needs one fails, never skips.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvora/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora::testing {

struct XvfbOptions {
  std::string screen = "1280x800x24";  // width x height x depth
  // Extensions the server leaves out, e.g. "MIT-SHM", "DAMAGE".
  std::vector<std::string> without_extensions;
};

class Xvfb {
 public:
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }

  // Opens an xterm titled `title` (a large one, so it changes much of the
  // screen) running `sleep`, waits until it is mapped, and returns it; its
  // X window id is put in *window.
  std::unique_ptr<ChildProcess> open_window(const std::string& title, std::string* window);

  // Makes the window the active one, as a window manager would.
  void activate(const std::string& window);

  // Puts text on the CLIPBOARD selection with a real `xclip -i`, which
  // stays to serve it; returns once the text can be read back. With
  // `marker_targets` (e.g. "x-kde-passwordManagerHint") a small owner
  // offers those targets beside the text, as a password manager does; with
  // `owner_title` that owner's window is titled so.
  void set_clipboard(const std::string& text, const std::vector<std::string>& marker_targets = {},
                     const std::string& owner_title = {});

  // Puts our small owner on the CLIPBOARD with these options (see
  // tests/support/clipboard_owner.cpp) and returns once it owns it; what it
  // serves is not checked.
  void own_clipboard(const std::vector<std::string>& options, const std::string& text);

  // Ends the server at once, as a crash would.
  void kill();
  // Stops the server (SIGSTOP) and lets it go on (SIGCONT): a wedged
  // server that answers nothing meanwhile.
  void pause();
  void resume();

  // Runs an X tool on this display (argv[0] on PATH); throws on failure.
  std::string run(const std::vector<std::string>& argv);

 private:
  TempDir dir_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ChildProcess>> clipboards_;
};

}  // namespace halvora::testing

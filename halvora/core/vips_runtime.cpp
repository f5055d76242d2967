#include "halvora/core/vips_runtime.hpp"

#include <vips/vips.h>

#include <memory>
#include <mutex>

#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.vips"); }

// libvips reports damaged input through GLib's log, which would write raw
// lines to standard error; they belong in the process log.
void log_vips_message(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message,
                      gpointer /*data*/) {
  logger()->debug("libvips: {}", message != nullptr ? message : "");
}

}  // namespace

std::string take_vips_error() {
  char* copy = vips_error_buffer_copy();
  std::string text = copy != nullptr ? copy : "";
  g_free(copy);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  return text.empty() ? "libvips gave no reason" : text;
}

bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      log_vips_message, nullptr);
    ready = vips_init("halvora") == 0;
    if (ready) {
      vips_cache_set_max(0);
    } else {
      logger()->warn("libvips failed to start: {}", take_vips_error());
    }
  });
  return ready;
}

}  // namespace halvora

// libvips started once per process, for every unit that decodes images
// (the vision model's image preparation, the screen source's hash). Its
// warnings go to the process log instead of standard error, and its
// operation cache is off: each screenshot is seen once, so caching would
// only hold memory.
#pragma once

#include <vips/vips.h>

#include <memory>
#include <optional>
#include <string>

namespace halvora {

struct VipsObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// An image (or any libvips object) owned by one reference.
using VipsImageRef = std::unique_ptr<VipsImage, VipsObjectUnref>;

// libvips's words for the last failure on one line, taken out of its error
// buffer (copied and cleared in one step) so the next failure on any thread
// does not repeat them; "libvips gave no reason" when it holds none.
std::string take_vips_error();

// Runs one libvips operation, `operation(&out)`, and owns what it made;
// nullopt when it failed (the reason is in libvips's error buffer).
template <typename Operation>
std::optional<VipsImageRef> run_vips(Operation operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    if (out != nullptr) g_object_unref(out);
    return std::nullopt;
  }
  return VipsImageRef(out);
}

// Starts libvips on the first call; true when it is usable. Thread-safe.
// A failure to start is logged once (logger "halvora.vips") and every later
// call answers false.
bool vips_ready();

}  // namespace halvora

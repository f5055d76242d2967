// libvips started once per process, for every unit that decodes images
// (the vision model's image preparation, the screen source's hash). Its
// warnings go to the process log instead of standard error, and its
// operation cache is off: each screenshot is seen once, so caching would
// only hold memory.
#pragma once

namespace halvora {

// Starts libvips on the first call; true when it is usable. Thread-safe.
// A failure to start is logged once (logger "halvora.vips") and every later
// call answers false.
bool vips_ready();

}  // namespace halvora

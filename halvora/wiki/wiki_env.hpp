// What the wiki store needs from its surroundings, passed explicitly so
// tests run it in a temporary folder with a hand-moved clock and real or
// fake outside tools.
#pragma once

#include <filesystem>
#include <string>

#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

struct WikiEnv {
  std::filesystem::path dir;   // WIKI_DIR
  std::filesystem::path home;  // the user's home: where `qmd` runs
  Clock& clock;                // local dates of event folders and backups
  ProcessRunner& runner;       // git and qmd
  // The user_slug setting: names the self-page, whose identity fields no
  // model-written text may change; empty means the page marked self: true.
  std::string user_slug = {};
};

}  // namespace halvora

// The process log: halvora.log in the state folder plus standard error,
// never standard output (under `mcp`, standard output carries the protocol).
//
// Line form: "2026-04-05 09:30:00,123 halvora.agent.loop INFO message", local
// time with milliseconds, the dotted unit name, the level name. Every process
// appends to the same file; each line reaches it in one write, so lines of
// different processes interleave but never mix.
//
// Messages carry text from outside (model replies, file names, tool output),
// so before any sink sees a message it is cleaned here, where no caller can
// forget it: every registered secret and every credential of a known shape
// (base/credentials.hpp) becomes "[hidden]", and control characters are
// escaped ("\n", "\r", "\t", others as "\x1b"; DEL as "\x7f"; C1 controls
// as "\u009b"; the bidirectional overrides and isolates as "\u202e"), so one
// record is always one line and can neither forge another, drive a terminal
// nor show its text in another order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace halvora {

// Opens halvora.log for appending, creating the folder as needed, and sends
// every logger's lines there and to standard error from now on. The file is
// rotated by size (RotatingLogFile: past 10 MiB it becomes halvora.1.log,
// three old files are kept). The folder is made private to the user (0700)
// and the file too (0600), also when they existed with wider permissions; a
// failure to narrow them is logged as a warning. Throws std::system_error
// carrying the platform's message when the folder cannot be created or the
// file cannot be opened.
void setup_logging(const std::filesystem::path& halvora_home);

// Secrets shorter than this are not registered: they would hide ordinary
// words, and no real key is that short.
inline constexpr std::size_t kMinSecretLength = 8;

// Adds a value to the process-wide set of secrets hidden from every log line
// from now on. Thread-safe; registering a value twice is harmless.
void register_secret(std::string_view secret);

// `text` with every registered secret replaced by "[hidden]", for error
// texts that leave the process by other ways than the log (exceptions,
// standard error).
std::string scrub_secrets(std::string_view text);

// The logger for a unit, e.g. get_logger("halvora.config"). Before
// setup_logging (in tests) lines go only to sinks added with add_log_sink.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// Adds a destination, with the process log's line form and level (tests
// capture lines this way). Thread-safe.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace halvora

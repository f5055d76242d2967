// Push-to-record voice notes: POST /api/mic/start records the microphone
// with ffmpeg into audio/session-<unix seconds>.wav, POST /api/mic/stop ends
// it (SIGINT, then a kill), transcribes it and stores the note as a chat
// message of the user (source "voice"), an observation and a log.md line;
// GET /api/mic/status tells whether a recording runs. A recording left
// running stops itself after the safety limit. One recording at a time;
// the state lives in this process only. Logger "halvora.mic".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "halvora/app/process_services.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

enum class MicBackend { kAvfoundation, kPulse };

// The backend of this machine: AVFoundation on macOS, PulseAudio (or
// PipeWire's Pulse server) elsewhere.
MicBackend host_mic_backend();

// ffmpeg's argument vector recording the default microphone into `wav` as
// 16 kHz mono; on macOS the Homebrew ffmpeg is preferred when it exists.
std::vector<std::string> mic_capture_argv(MicBackend backend, const std::filesystem::path& wav);

struct VoiceNoteOptions {
  std::chrono::milliseconds auto_stop{std::chrono::seconds(300)};
  MicBackend backend = host_mic_backend();
};

// `services` and `conversation` must outlive the table.
void add_voice_note_routes(RouteTable& routes, ProcessServices& services,
                           ConversationStore& conversation, VoiceNoteOptions options = {});

}  // namespace halvora

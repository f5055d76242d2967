// The closed vocabulary of the `source` field of an observation. Every
// producer writes one of these, and readers (batching, outbound rules,
// contact names) compare against them, so a misspelt name in one place
// cannot silently split one source into two.
#pragma once

#include <string_view>

namespace halvora::source_names {

inline constexpr std::string_view kIMessage = "imessage";
inline constexpr std::string_view kWhatsApp = "whatsapp";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kCalendar = "calendar";
inline constexpr std::string_view kGranola = "granola";
inline constexpr std::string_view kMeetTranscript = "meet_transcript";
inline constexpr std::string_view kDrive = "drive";
inline constexpr std::string_view kTasks = "tasks";
inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kClipboard = "clipboard";
inline constexpr std::string_view kScreenshot = "screenshot";
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kMeetingRecording = "meeting_recording";

}  // namespace halvora::source_names

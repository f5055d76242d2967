#include "halvora/cli/monitor_sources.hpp"

#include <memory>
#include <utility>

#include "halvora/app/process_services.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/browser_history.hpp"
#include "halvora/observations/sources/calendar_source.hpp"
#include "halvora/observations/sources/chat_stores.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/observations/sources/drive_source.hpp"
#include "halvora/observations/sources/email_source.hpp"
#include "halvora/observations/sources/meet_transcripts_source.hpp"
#include "halvora/observations/sources/screen_source.hpp"
#include "halvora/observations/sources/tasks_source.hpp"
#include "halvora/wiki/identity.hpp"

namespace halvora {

MonitorSources::MonitorSources(ProcessServices& services) : repeats_(services.clock()) {
  const Env& env = services.env();
  // The user's name as the identity profile has it now: the self-page may
  // change while the monitor runs.
  auto user_name = [&config = env.config] {
    return load_user(config.WIKI_DIR, config.USER_SLUG).name;
  };
  // Sources are registered in the order the Observer polls them.
  auto desktop =
      std::make_unique<ActiveAppTracker>(make_desktop_tools(env.runner), env.config, env.clock);
  add(std::make_unique<IMessageSource>(env.config.IMESSAGE_DB, env.clock, &repeats_));
  add(std::make_unique<WhatsAppSource>(env.config.WHATSAPP_DB, env.clock, &repeats_));
  add(std::make_unique<ClipboardSource>(*desktop));
  add(std::make_unique<BrowserHistorySource>(env.config.user_home, env.clock));
  add(std::make_unique<EmailSource>(env.runner, env.clock, std::move(user_name), &repeats_));
  add(std::make_unique<CalendarUpcomingSource>(env.runner, env.clock, &repeats_));
  add(std::make_unique<CalendarPastSource>(env.runner, env.clock, &repeats_));
  add(std::make_unique<DriveSource>(env.runner, env.clock, &repeats_));
  add(std::make_unique<TasksSource>(env.runner, env.clock, env.config.TASKLIST_ID, &repeats_));
  add(std::make_unique<MeetTranscriptsSource>(env.runner, env.clock, &repeats_));
  // The screen stays the last source: it looks at the desktop as the cycle ends.
  // Retained screenshots keep the whole screen; otherwise a capture made
  // in memory is written at once in the form the vision model is sent.
  add(std::make_unique<ScreenSource>(
      *desktop, ScreenSourceOptions{env.config.HALVORA_HOME / "screen_captures",
                                    env.config.HALVORA_HOME / kScreenRecordingFile,
                                    {},
                                    {},
                                    env.config.VISION_RETENTION ? ScreenImageForm::kPng
                                                                : ScreenImageForm::kVisionJpeg}));
  probe_ = std::move(desktop);
  table_.set_active_app_probe(*probe_);
  table_.set_repeat_filter(repeats_);
}

MonitorSources::~MonitorSources() = default;

void MonitorSources::add(std::unique_ptr<ObservationSource> source) {
  table_.add(*source);
  owned_.push_back(std::move(source));
}

}  // namespace halvora

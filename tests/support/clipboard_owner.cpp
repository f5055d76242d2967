// Owns the CLIPBOARD selection of $DISPLAY the way a password manager does:
// the text under the usual text targets, and beside it each extra target
// named on the command line, with the value "secret" (KeePassXC's and
// Bitwarden's password-manager hint). xclip serves one target only, so the
// X11 tests need this to offer both at once.
//
//   halvora_clipboard_owner [OPTION...] TEXT [TARGET...]
//
//   --title=TITLE  the owner's window carries it as its WM_NAME, as the
//                  window of an application that copied the text would;
//   --repeat=N     the text is served N times over, end to end;
//   --incr         the text goes in an INCR transfer, 4 KiB a chunk, as
//                  owners send what is larger than one request;
//   --silent       requests are never answered (a hung application);
//   --log=FILE     each request's time (seconds on the monotonic clock) is
//                  appended to FILE, one a line: when the clipboard was polled.
//
// Serves until another client takes the selection, or until killed.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

xcb_atom_t intern(xcb_connection_t* connection, const std::string& name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  const std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

struct Target {
  xcb_atom_t atom;
  std::string value;
};

}  // namespace

// An INCR transfer under way: the rest goes a chunk each time the
// requestor deletes the property.
struct Transfer {
  xcb_window_t requestor = XCB_WINDOW_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::size_t sent = 0;
  bool done = true;
};

constexpr std::size_t kChunk = 4096;

int main(int argc, char** argv) {
  std::string title;
  int repeat = 1;
  bool incremental = false;
  bool silent = false;
  std::string log_path;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string option = argv[first];
    if (option.rfind("--title=", 0) == 0) {
      title = option.substr(8);
    } else if (option.rfind("--repeat=", 0) == 0) {
      repeat = std::atoi(option.c_str() + 9);
    } else if (option == "--incr") {
      incremental = true;
    } else if (option == "--silent") {
      silent = true;
    } else if (option.rfind("--log=", 0) == 0) {
      log_path = option.substr(6);
    }
  }
  if (argc <= first || repeat < 1) {
    std::fprintf(stderr, "usage: %s [OPTION...] TEXT [TARGET...]\n", argv[0]);
    return 2;
  }
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;

  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);

  if (!title.empty()) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
  }
  std::string text;
  for (int i = 0; i < repeat; ++i) text += argv[first];
  std::vector<Target> targets;
  for (const char* name : {"UTF8_STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"}) {
    targets.push_back({intern(connection, name), text});
  }
  targets.push_back({xcb_atom_t{XCB_ATOM_STRING}, text});
  for (int i = first + 1; i < argc; ++i) targets.push_back({intern(connection, argv[i]), "secret"});
  const xcb_atom_t targets_atom = intern(connection, "TARGETS");
  const xcb_atom_t clipboard = intern(connection, "CLIPBOARD");
  std::vector<xcb_atom_t> offered{targets_atom};
  for (const Target& target : targets) offered.push_back(target.atom);

  xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
  const std::unique_ptr<xcb_get_selection_owner_reply_t, Free> owner(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, clipboard), nullptr));
  if (!owner || owner->owner != window) {
    std::fprintf(stderr, "cannot own the clipboard\n");
    return 1;
  }
  xcb_flush(connection);
  std::printf("owning the clipboard\n");
  std::fflush(stdout);

  const xcb_atom_t incr = intern(connection, "INCR");
  Transfer transfer;
  while (xcb_generic_event_t* raw = xcb_wait_for_event(connection)) {
    const std::unique_ptr<xcb_generic_event_t, Free> event(raw);
    const auto type = static_cast<std::uint8_t>(event->response_type & ~0x80);
    if (type == XCB_SELECTION_CLEAR) return 0;
    if (type == XCB_PROPERTY_NOTIFY && !transfer.done) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (notify->window != transfer.requestor || notify->atom != transfer.property ||
          notify->state != XCB_PROPERTY_DELETE) {
        continue;
      }
      const std::size_t length = std::min(kChunk, text.size() - transfer.sent);
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, transfer.requestor,
                          transfer.property, transfer.type, 8,
                          static_cast<std::uint32_t>(length), text.data() + transfer.sent);
      transfer.sent += length;
      transfer.done = length == 0;  // the empty chunk ends it
      xcb_flush(connection);
      continue;
    }
    if (type != XCB_SELECTION_REQUEST || silent) continue;
    if (!log_path.empty()) {
      if (std::FILE* log = std::fopen(log_path.c_str(), "a")) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(log, "%.3f\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
        std::fclose(log);
      }
    }
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
    // Clients older than ICCCM 2 name no property: the target stands in.
    const xcb_atom_t property =
        request->property == xcb_atom_t{XCB_ATOM_NONE} ? request->target : request->property;
    bool served = false;
    if (request->target == targets_atom) {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property,
                          XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(offered.size()),
                          offered.data());
      served = true;
    }
    for (const Target& target : targets) {
      if (served || request->target != target.atom) continue;
      if (incremental && target.value == text) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection, request->requestor, XCB_CW_EVENT_MASK, &mask);
        const auto size = static_cast<std::uint32_t>(text.size());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, incr,
                            32, 1, &size);
        transfer = {request->requestor, property, target.atom, 0, false};
        served = true;
        continue;
      }
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property,
                          target.atom, 8, static_cast<std::uint32_t>(target.value.size()),
                          target.value.data());
      served = true;
    }
    xcb_selection_notify_event_t notify;
    std::memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(connection);
  }
  return 0;
}

// Owns the CLIPBOARD selection of $DISPLAY the way a password manager does:
// the text under the usual text targets, and beside it each extra target
// named on the command line, with the value "secret" (KeePassXC's and
// Bitwarden's password-manager hint). xclip serves one target only, so the
// X11 tests need this to offer both at once.
//
//   halvora_clipboard_owner [--title=TITLE] TEXT [TARGET...]
//
// With a title the owner's window carries it as its WM_NAME, as the window
// of an application that copied the text would.
//
// Serves until another client takes the selection, or until killed.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int main(int argc, char** argv) {
  std::string title;
  int first = 1;
  if (argc > 1 && std::strncmp(argv[1], "--title=", 8) == 0) {
    title = argv[1] + 8;
    first = 2;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--title=TITLE] TEXT [TARGET...]\n", argv[0]);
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
  const std::string text = argv[first];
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

  while (xcb_generic_event_t* raw = xcb_wait_for_event(connection)) {
    const std::unique_ptr<xcb_generic_event_t, Free> event(raw);
    const auto type = static_cast<std::uint8_t>(event->response_type & ~0x80);
    if (type == XCB_SELECTION_CLEAR) return 0;
    if (type != XCB_SELECTION_REQUEST) continue;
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

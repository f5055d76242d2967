// Reading the Google services' replies as the `gws` tool prints them. They
// are outside input like any other: every member may be missing, null, or of
// another type than the API documents, and a list may hold nulls. The
// workspace sources take what they can use, and say once per reply or per
// item what they had to leave out.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/base/iso_time.hpp"

namespace spdlog {
class logger;
}

namespace halvora {

// Typed access to one item's members. A member that is missing or null is
// simply absent; one of the wrong type is absent too, and its name is noted
// so the caller can log one line for the item.
class FieldReader {
 public:
  std::optional<std::string_view> text(const boost::json::object& object, std::string_view key);
  // text(), with an empty text counted as absent.
  std::optional<std::string_view> nonempty_text(const boost::json::object& object,
                                                std::string_view key);
  const boost::json::object* object(const boost::json::object& object, std::string_view key);
  const boost::json::array* array(const boost::json::object& object, std::string_view key);
  // Only a JSON true is true.
  bool is_true(const boost::json::object& object, std::string_view key);

  void note(std::string_view what);
  bool clean() const { return noted_.empty(); }
  // The noted names, each once, in the order first noted: "summary, attendees".
  std::string noted() const;

 private:
  std::vector<std::string> noted_;
};

// The objects of the list `key` in a reply. The reply must be an object;
// the list may be missing or null (nothing found). A reply or list of
// another shape gives what is usable and one warning naming `what`, the
// call's name in the log ("gws calendar list"). Pointers into `reply`.
std::vector<const boost::json::object*> reply_items(const boost::json::value& reply,
                                                    std::string_view key, spdlog::logger& log,
                                                    std::string_view what);

// A UTC instant as "YYYY-MM-DDTHH:MM:SS", no fraction and no zone: the form
// the Drive query language compares against.
std::string format_utc_seconds(Instant instant);

}  // namespace halvora

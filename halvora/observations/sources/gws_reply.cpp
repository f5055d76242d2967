#include "halvora/observations/sources/gws_reply.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>

namespace halvora {
namespace {

namespace json = boost::json;

// The member, or null when it is missing or null.
const json::value* present(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

}  // namespace

std::optional<std::string_view> FieldReader::text(const json::object& object,
                                                  std::string_view key) {
  const json::value* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    note(key);
    return std::nullopt;
  }
  return std::string_view(value->get_string());
}

std::optional<std::string_view> FieldReader::nonempty_text(const json::object& object,
                                                           std::string_view key) {
  std::optional<std::string_view> value = text(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

const json::object* FieldReader::object(const json::object& object, std::string_view key) {
  const json::value* value = present(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_object()) {
    note(key);
    return nullptr;
  }
  return &value->get_object();
}

const json::array* FieldReader::array(const json::object& object, std::string_view key) {
  const json::value* value = present(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) {
    note(key);
    return nullptr;
  }
  return &value->get_array();
}

bool FieldReader::is_true(const json::object& object, std::string_view key) {
  const json::value* value = present(object, key);
  if (value == nullptr) return false;
  if (!value->is_bool()) {
    note(key);
    return false;
  }
  return value->get_bool();
}

void FieldReader::note(std::string_view what) {
  if (std::find(noted_.begin(), noted_.end(), what) == noted_.end()) noted_.emplace_back(what);
}

std::string FieldReader::noted() const {
  std::string out;
  for (const std::string& name : noted_) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::vector<const json::object*> reply_items(const json::value& reply, std::string_view key,
                                             spdlog::logger& log, std::string_view what) {
  std::vector<const json::object*> items;
  if (!reply.is_object()) {
    log.warn("{} returned a reply that is not an object", what);
    return items;
  }
  const json::value* list = present(reply.get_object(), key);
  if (list == nullptr) return items;
  if (!list->is_array()) {
    log.warn("{} returned '{}' that is not a list", what, key);
    return items;
  }
  std::size_t skipped = 0;
  for (const json::value& item : list->get_array()) {
    if (item.is_object()) {
      items.push_back(&item.get_object());
    } else {
      ++skipped;
    }
  }
  if (skipped != 0) {
    log.warn("{} returned {} entries in '{}' that are not objects; skipped", what, skipped, key);
  }
  return items;
}

std::string format_utc_seconds(Instant instant) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  return format_iso(LocalTime{std::chrono::duration_cast<Micros>(seconds.time_since_epoch())});
}

}  // namespace halvora

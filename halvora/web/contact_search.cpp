#include "halvora/web/contact_search.hpp"

#include <string>

#include "halvora/base/strings.hpp"

namespace halvora {
namespace {

constexpr std::size_t kPhonesPerContact = 2;

}  // namespace

boost::json::array search_contacts(ContactIndex& contacts, std::string_view q, long long limit) {
  boost::json::array found;
  if (q.empty()) return found;
  const std::string query = to_lower_ascii(trim(q));
  for (const std::string& name : contacts.contact_names()) {
    if (name.find(query) == std::string::npos) continue;
    boost::json::array phones;
    for (std::string& phone : contacts.phones_of(name, kPhonesPerContact)) {
      phones.emplace_back(std::move(phone));
    }
    found.push_back(boost::json::object{{"name", title_case(name)},
                                        {"phones", std::move(phones)},
                                        {"emails", boost::json::array()},
                                        {"goals", boost::json::array()}});
    if (static_cast<long long>(found.size()) >= limit) break;
  }
  return found;
}

}  // namespace halvora

#include "halvora/web/api_routes.hpp"

#include <string>

#include "halvora/web/contact_search.hpp"
#include "halvora/web/status_report.hpp"

namespace halvora {
namespace {

// The last `limit` messages, oldest first; a limit of 0 gives them all.
boost::json::array last_messages(boost::json::array history, long long limit) {
  if (limit < 0) throw InvalidRequest("query parameter 'limit' must be 0 or more");
  const auto size = static_cast<long long>(history.size());
  if (limit == 0 || limit >= size) return history;
  return boost::json::array(history.end() - limit, history.end());
}

}  // namespace

void add_api_routes(RouteTable& routes, ProcessServices& services,
                    const ConversationStore& conversation) {
  routes.add("GET", "/api/status", Body::kNone,
             [&services](const HttpRequest&, const boost::json::object&) -> boost::json::value {
               return status_report(services.config(), services.clock());
             });
  routes.add(
      "GET", "/api/contacts/search", Body::kNone,
      [&services](const HttpRequest& request, const boost::json::object&) -> boost::json::value {
        const auto q = request.query.find("q");
        const long long limit = query_integer(request, "limit", 10);
        return search_contacts(services.contacts(), q == request.query.end() ? "" : q->second,
                               limit);
      });
  routes.add("GET", "/api/chat", Body::kNone,
             [&conversation](const HttpRequest& request,
                             const boost::json::object&) -> boost::json::value {
               const long long limit = query_integer(request, "limit", 50);
               return last_messages(conversation.load(), limit);
             });
}

}  // namespace halvora

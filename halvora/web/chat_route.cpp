#include "halvora/web/chat_route.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "halvora/web/chat_exchange.hpp"

namespace halvora {

void add_chat_route(RouteTable& routes, ProcessServices& services, ConversationStore& conversation,
                    const CancelToken& cancelled) {
  routes.add_stream(
      "POST", "/api/chat", Body::kJsonObject, "text/event-stream",
      [&services, &conversation, &cancelled](const HttpRequest&,
                                 const boost::json::object& body) -> StreamProducer {
        std::string message;
        if (const boost::json::value* given = body.if_contains("message")) {
          if (!given->is_string()) throw InvalidRequest("'message' must be text");
          message = given->get_string();
        }
        const auto model_client = [&services]() -> const ModelService& {
          if (!services.secrets().get_api_key()) {
            throw std::runtime_error("no API key: set GEMINI_API_KEY or run halvora configure");
          }
          return services.gemini().client();
        };
        auto exchange = std::make_shared<ChatExchange>(
            ChatContext{services.env(), conversation, model_client, &cancelled},
            std::move(message));
        return [exchange](const StreamWriter& write) {
          exchange->run([&write](const boost::json::object& event) { write(event_frame(event)); });
        };
      });
}

}  // namespace halvora

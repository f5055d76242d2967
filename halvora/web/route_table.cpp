#include "halvora/web/route_table.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

constexpr std::string_view kLoggerName = "halvora.web.routes";

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_json_content_type(std::string_view content_type) {
  const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  return to_lower_ascii(media) == "application/json";
}

HttpReply json_reply(const boost::json::value& value) {
  return HttpReply{200, dump_json(value), "application/json", {}};
}

}  // namespace

std::pair<std::string, std::map<std::string, std::string, std::less<>>> split_target(
    std::string_view target) {
  const std::size_t mark = target.find('?');
  std::map<std::string, std::string, std::less<>> query;
  std::string_view rest =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    query.emplace(std::move(name), std::move(value));
  }
  return {percent_decode(target.substr(0, mark)), std::move(query)};
}

long long query_integer(const HttpRequest& request, std::string_view name, long long fallback) {
  const auto found = request.query.find(name);
  if (found == request.query.end()) return fallback;
  const std::string_view text = trim(found->second);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw InvalidRequest("query parameter '" + std::string(name) + "' must be a whole number");
  }
  return value;
}

HttpReply error_reply(int status, std::string_view detail) {
  return HttpReply{
      status, dump_json(boost::json::object{{"detail", detail}}), "application/json", {}};
}

void RouteTable::add(std::string method, std::string path, Body body, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), body, std::move(handler), {}, ""});
}

void RouteTable::add_stream(std::string method, std::string path, Body body,
                            std::string content_type, StreamHandler handler) {
  routes_.push_back(Route{
      std::move(method), std::move(path), body, {}, std::move(handler), std::move(content_type)});
}

HttpReply RouteTable::dispatch(const HttpRequest& request) const {
  const auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& route) {
    return route.method == request.method && route.path == request.path;
  });
  if (found == routes_.end()) return error_reply(404, "Not Found");
  const Route* route = &*found;
  boost::json::object body;
  if (route->body == Body::kJsonObject) {
    if (!is_json_content_type(request.content_type)) {
      return error_reply(415, "Content-Type must be application/json");
    }
    std::optional<boost::json::object> parsed = parse_json_object(request.body);
    if (!parsed) return error_reply(422, "Request body must be a JSON object");
    body = std::move(*parsed);
  }
  try {
    if (route->streamed) {
      HttpReply reply;
      reply.content_type = route->content_type;
      reply.stream = route->streamed(request, body);
      return reply;
    }
    return json_reply(route->handler(request, body));
  } catch (const InvalidRequest& e) {
    return error_reply(422, e.what());
  } catch (const std::exception& e) {
    get_logger(kLoggerName)->error("{} {} failed: {}", request.method, request.path, e.what());
    return error_reply(500, "Internal Server Error");
  }
}

}  // namespace halvora

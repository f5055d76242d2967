// The server's routes by method and path, and the rules every route shares:
// a method and path without a route answer 404 (a route still to come is
// absent, not a stub); a route
// that takes a JSON object refuses other content types (415: a cross-site
// form cannot send application/json without asking first) and bodies that
// are not a JSON object (422) before its handler runs; a handler's
// InvalidRequest answers 422 and any other exception 500. Free of the HTTP
// library, so routes are tested as plain calls.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

struct HttpRequest {
  std::string method;                                     // "GET", "POST"
  std::string path;                                       // without the query
  std::map<std::string, std::string, std::less<>> query;  // decoded; the first of repeated names
  std::string content_type;
  std::string body;
};

// Hands one piece of a streamed body to the connection. The pieces of a
// client that went away are dropped: a producer never learns of it, so
// what it does cannot depend on the client staying.
using StreamWriter = std::function<void(std::string piece)>;
// Makes a streamed body; runs on a worker once the answer's header is on
// its way, and may block for as long as it needs.
using StreamProducer = std::function<void(const StreamWriter& write)>;

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Set: the body is these pieces, sent as they come, and the connection
  // closes after the last.
  StreamProducer stream;
};

// A request the handler cannot serve as asked (a query value of the wrong
// type); answered 422 with the message as its detail.
class InvalidRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits "/path?a=1&b=x%20y" into path and decoded query ("+" is a space).
// Percent escapes that are not two hex digits are kept as written.
std::pair<std::string, std::map<std::string, std::string, std::less<>>> split_target(
    std::string_view target);

// The query value `name` as a whole number, `fallback` when absent; throws
// InvalidRequest when it is not one.
long long query_integer(const HttpRequest& request, std::string_view name, long long fallback);

// A JSON reply {"detail": detail} with the given status.
HttpReply error_reply(int status, std::string_view detail);

enum class Body { kNone, kJsonObject };

class RouteTable {
 public:
  // `body` is the parsed request body for kJsonObject routes, else empty.
  using Handler = std::function<boost::json::value(const HttpRequest& request,
                                                   const boost::json::object& body)>;

  void add(std::string method, std::string path, Body body, Handler handler);

  // A route whose answer is streamed as `content_type`: the handler does
  // what must succeed before the stream begins (throwing answers as for
  // add) and returns the producer of the body.
  using StreamHandler =
      std::function<StreamProducer(const HttpRequest& request, const boost::json::object& body)>;
  void add_stream(std::string method, std::string path, Body body, std::string content_type,
                  StreamHandler handler);

  // Runs the matching route. Never throws.
  HttpReply dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Body body;
    Handler handler;           // a JSON answer, or
    StreamHandler streamed;    // a streamed one
    std::string content_type;  // of the streamed answer
  };
  std::vector<Route> routes_;
};

}  // namespace halvora

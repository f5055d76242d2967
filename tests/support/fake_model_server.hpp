// A stand-in for the hosted model service: an HTTP/1.1 server on 127.0.0.1
// (ephemeral port) that records every request and answers scripted replies
// in the order they were pushed. With nothing left to answer it replies 500
// with a JSON error saying so. Thread-safe; the destructor stops promptly,
// even while a client is connected or a delayed reply is pending.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvora::testing {

struct RecordedRequest {
  std::string method;  // "POST", "GET"
  std::string target;  // path and query, e.g. "/v1beta/models?pageSize=1000"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The body parsed as JSON; null when it is not JSON.
  boost::json::value json() const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  // Extra headers; Content-Type defaults to application/json.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close without answering
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void push(ScriptedReply reply);
  // Answers each request it returns a reply for, before the pushed
  // replies: for callers whose requests come in an order the test cannot
  // know (a background transcription beside a page call).
  using Responder = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;
  void respond_with(Responder responder);
  std::vector<RecordedRequest> requests() const;

  // A generateContent answer with one candidate holding one text part.
  static ScriptedReply text_reply(std::string text, std::string finish_reason = "STOP");
  // One candidate holding these parts, as a model turn.
  static ScriptedReply parts_reply(boost::json::array parts);
  // A function-call part: {"functionCall": {name, args}}.
  static boost::json::object call_part(std::string_view name, boost::json::object args);
  // The service's error shape: {"error": {code, message, status, details}}.
  static ScriptedReply error_reply(int status, std::string status_text, std::string message,
                                   boost::json::array details = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora::testing

#include "halvora/observations/sources/email_source.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/utf8.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace json = boost::json;
using testing::FakeGws;
using testing::LogCapture;
using testing::ManualClock;
using testing::params_of;
using testing::ScopedTimeZone;

constexpr const char* kLog = "halvora.observations.email";
constexpr const char* kInbox = "is:unread newer_than:15m";
constexpr const char* kSent = "in:sent newer_than:15m";
constexpr const char* kList = "gmail users messages list";
constexpr const char* kThread = "gmail users threads get";
// 2026-04-05T09:30:00Z, 11:30 in Berlin (summer time).
constexpr const char* kCollected = "2026-04-05T11:30:00";

// A thread message in Gmail's metadata form.
json::object mail(const char* from, const char* to, const char* subject, const char* date,
                  const char* snippet) {
  json::array headers;
  const std::pair<const char*, const char*> fields[] = {
      {"From", from}, {"To", to}, {"Subject", subject}, {"Date", date}};
  for (const auto& [name, value] : fields) {
    if (value != nullptr) headers.push_back(json::object{{"name", name}, {"value", value}});
  }
  return json::object{{"id", "x"},
                      {"threadId", "x"},
                      {"snippet", snippet},
                      {"payload", json::object{{"mimeType", "text/plain"}, {"headers", headers}}}};
}

json::object listing(std::vector<std::pair<const char*, const char*>> ids,
                     const char* next_page = nullptr) {
  json::array messages;
  for (const auto& [id, thread] : ids)
    messages.push_back(json::object{{"id", id}, {"threadId", thread}});
  json::object page{{"messages", messages}, {"resultSizeEstimate", ids.size()}};
  if (next_page != nullptr) page["nextPageToken"] = next_page;
  return page;
}

// Delegates to the real runner, except that the calls whose argument
// vector holds `hang_on` time out at once and those holding `throw_on`
// throw; records every time limit asked.
class TimeoutRunner final : public ProcessRunner {
 public:
  std::string hang_on;
  std::string throw_on;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> limits;

  ProcessResult run(const ProcessRequest& request) override {
    limits.emplace_back(request.argv.at(3), request.timeout);
    for (const std::string& arg : request.argv) {
      if (!hang_on.empty() && arg.find(hang_on) != std::string::npos) {
        ProcessResult result;
        result.outcome = ProcessOutcome::kTimedOut;
        return result;
      }
      if (!throw_on.empty() && arg.find(throw_on) != std::string::npos) {
        throw std::runtime_error("runner broke");
      }
    }
    return system_process_runner().run(request);
  }
  void cancel_all() override {}
};

class EmailSourceTest : public ::testing::Test {
 protected:
  EmailSourceTest() { gws_.set_rules(json::array{}); }

  void answer_thread(const char* thread_id, json::array messages) {
    gws_.answer(kThread,
                json::object{{"id", thread_id}, {"historyId", "1"}, {"messages", messages}},
                json::object{{"id", thread_id}});
  }
  void answer_list(const char* query, const json::value& reply) {
    gws_.answer(kList, reply, json::object{{"q", query}});
  }

  EmailEnv env() { return EmailEnv{runner_, clock_, [] { return std::string("Sam Lee"); }}; }

  ScopedTimeZone zone_{"Europe/Berlin"};
  FakeGws gws_;
  TimeoutRunner runner_;
  ManualClock clock_{*parse_iso_instant("2026-04-05T09:30:00Z")};
};

TEST_F(EmailSourceTest, SteadyCallListsBothStreamsAndFetchesThreadsWithExactArguments) {
  answer_list(kInbox, listing({{"m1", "t1"}}));
  answer_list(kSent, listing({}));
  answer_thread(
      "t1", json::array{mail("a@x.org", "b@x.org", "Hi", "Mon, 6 Apr 2026 09:00:00 +0000", "hi")});

  EXPECT_EQ(collect_recent_emails(env()).size(), 1u);

  const std::vector<std::string> tail{"--format", "json"};
  const auto call = [&](std::vector<std::string> words, const char* params) {
    words.emplace_back("--params");
    words.emplace_back(params);
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
  };
  EXPECT_EQ(gws_.calls(),
            (std::vector<std::vector<std::string>>{
                call({"gmail", "users", "messages", "list"},
                     R"({"userId": "me", "q": "is:unread newer_than:15m", "maxResults": 5})"),
                call({"gmail", "users", "threads", "get"},
                     R"({"userId": "me", "id": "t1", "format": "metadata", )"
                     R"("metadataHeaders": ["From", "To", "Subject", "Date"]})"),
                call({"gmail", "users", "messages", "list"},
                     R"({"userId": "me", "q": "in:sent newer_than:15m", "maxResults": 5})"),
            }));
  using std::chrono::seconds;
  EXPECT_EQ(runner_.limits,
            (std::vector<std::pair<std::string, std::chrono::milliseconds>>{
                {"messages", seconds(30)}, {"threads", seconds(15)}, {"messages", seconds(30)}}));
}

TEST_F(EmailSourceTest, IncomingAndOutgoingObservationsCarryTheThread) {
  answer_list(kInbox, listing({{"m1", "t1"}}));
  // The same thread can come in through both streams, under either key.
  answer_list(kSent, listing({{"m3", "t2"}, {"m1", "t1"}}));
  answer_thread(
      "t1", json::array{mail("\"Park, Ada\" <ada@x.org>", "Sam Lee <sam@x.org>",
                             "=?UTF-8?Q?Caf=C3=A9_plans?=", "Mon, 06 Apr 2026 09:00:00 +0000 (UTC)",
                             "Let&#39;s meet &amp; talk &quot;soon&quot; &lt;3")});
  answer_thread("t2", json::array{mail("\"Park, Ada\" <ada@x.org>", "Sam Lee <sam@x.org>", "",
                                       "Fri, 3 Apr 2026 08:00:00 +0200", "Lunch on Friday?"),
                                  mail("Sam Lee <sam@x.org>", "\"Park, Ada\" <ada@x.org>",
                                       "Re: Lunch?", "Fri, 3 Apr 2026 08:05:00 +0200", "Yes!")});

  const std::vector<Observation> found = collect_recent_emails(env());
  ASSERT_EQ(found.size(), 3u);
  const std::string single_line =
      "\"Park, Ada\" <ada@x.org> \u2192 Sam Lee <sam@x.org> (Mon, 06 Apr 2026 09:00:00): "
      "Let's meet & talk \"soon\" &lt;3";
  const Observation incoming = found[0];
  EXPECT_EQ(incoming.source, "email");
  EXPECT_EQ(incoming.sender, "\"Park, Ada\" <ada@x.org>");
  EXPECT_EQ(incoming.text, "Café plans \u2014 " + single_line);
  EXPECT_EQ(incoming.timestamp, kCollected);
  EXPECT_EQ(incoming.id_key, "email-m1");
  EXPECT_FALSE(is_outbound(incoming));

  const Observation& thread = found[1];
  EXPECT_EQ(thread.source, "email");
  EXPECT_EQ(thread.sender, "Sam Lee \u2192 \"Park, Ada\" <ada@x.org>");
  EXPECT_EQ(
      thread.text,
      "[SENT] EMAIL THREAD (2 messages) \u2014 Re: Lunch?\n"
      "  \"Park, Ada\" <ada@x.org> \u2192 Sam Lee <sam@x.org> (Fri, 3 Apr 2026 08:00:00 ): "
      "Lunch on Friday?\n"
      "  Sam Lee <sam@x.org> \u2192 \"Park, Ada\" <ada@x.org> (Fri, 3 Apr 2026 08:05:00 ): Yes!");
  EXPECT_EQ(thread.timestamp, kCollected);
  EXPECT_EQ(thread.id_key, "email-sent-m3");
  EXPECT_TRUE(is_outbound(thread));

  EXPECT_EQ(found[2].id_key, "email-sent-m1");
  EXPECT_EQ(found[2].text, "[SENT] Café plans \u2014 " + single_line);
}

TEST_F(EmailSourceTest, ThreadListedThreeTimesIsFetchedOnceUnderItsFirstMessage) {
  answer_list(kInbox, listing({}));
  answer_list(kSent, listing({{"m9", "t9"}, {"m8", "t9"}, {"m7", "t9"}}));
  answer_thread("t9", json::array{mail("Sam <s@x.org>", "Bo <b@x.org>", "Plan", "d", "a"),
                                  mail("Sam <s@x.org>", "Bo <b@x.org>", "Plan", "d", "b"),
                                  mail("Sam <s@x.org>", "Bo <b@x.org>", "Plan", "d", "c")});
  const std::vector<Observation> found = collect_recent_emails(env());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id_key, "email-sent-m9");
  EXPECT_EQ(gws_.calls_of(kThread).size(), 1u);
}

struct ThreadCase {
  const char* name;
  const char* thread;  // the reply to threads get, as JSON
  bool outgoing;
  const char* sender;  // nullptr: no observation
  const char* text;
};

// Noise, missing headers and every wrong shape a reply can take: what can
// be built is built, the rest is skipped, nothing throws.
TEST_F(EmailSourceTest, ThreadRepliesOfEveryShape) {
  const ThreadCase cases[] = {
      {"noise_in_capitals", R"({"messages": [{"snippet": "s", "payload": {"headers": [
          {"name": "From", "value": "a"}, {"name": "Subject", "value": "Budget [WORK] review"}]}}]})",
       false, nullptr, ""},
      {"noise_sent", R"({"messages": [{"snippet": "s", "payload": {"headers": [
          {"name": "To", "value": "a"}, {"name": "Subject", "value": "[work] sync"}]}}]})",
       true, nullptr, ""},
      {"sent_without_to", R"({"messages": [{"snippet": "s", "payload": {"headers": [
          {"name": "From", "value": "me"}, {"name": "Subject", "value": "Note"}]}}]})",
       true, "Sam Lee \u2192 unknown", "[SENT] Note \u2014 me \u2192  (): s"},
      {"received_without_from", R"({"messages": [{"payload": {"headers": []}}]})", false, "Unknown",
       " \u2014 \u2192  (): "},
      {"header_names_in_any_case_later_wins",
       R"({"messages": [{"snippet": "s", "payload": {"headers": [
          {"name": "FROM", "value": "old"}, {"name": "from", "value": "new"},
          {"name": "subject", "value": "S"}]}}]})",
       false, "new", "S \u2014 new \u2192  (): s"},
      {"bad_parts_skipped", R"({"messages": [null, 7, "x", {"snippet": 5, "payload": {"headers": [
          null, {"name": "From"}, {"name": "To", "value": 3}, {"name": 1, "value": "v"},
          {"name": "From", "value": "ok"}]}}, {"payload": {"headers": "From: z"}},
          {"payload": []}]})",
       false, "ok",
       "EMAIL THREAD (3 messages) \u2014 \n  ok \u2192  (): \n   \u2192  (): \n   \u2192  (): "},
      {"messages_not_a_list", R"({"messages": "none"})", false, nullptr, ""},
      {"messages_null", R"({"messages": null})", false, nullptr, ""},
      {"no_messages", R"({"messages": []})", false, nullptr, ""},
      {"reply_not_an_object", R"([{"messages": []}])", false, nullptr, ""},
      {"only_bad_messages", R"({"messages": [null, []]})", false, nullptr, ""},
  };
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    gws_.set_rules(json::array{});
    answer_list(c.outgoing ? kSent : kInbox, listing({{"m1", "t1"}}));
    answer_list(c.outgoing ? kInbox : kSent, listing({}));
    gws_.answer(kThread, json::parse(c.thread));
    const std::vector<Observation> found = collect_recent_emails(env());
    if (c.sender == nullptr) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].sender, c.sender);
    EXPECT_EQ(found[0].text, c.text);
    EXPECT_EQ(found[0].id_key, c.outgoing ? "email-sent-m1" : "email-m1");
  }
}

struct ListCase {
  const char* name;
  const char* reply;
  std::vector<std::string> keys;
  const char* warning;  // nullptr: none
};

TEST_F(EmailSourceTest, ListingRepliesOfEveryShape) {
  const ListCase cases[] = {
      {"no_messages_key", R"({"resultSizeEstimate": 0})", {}, nullptr},
      {"entries_without_ids_or_threads",
       R"({"messages": [null, {"threadId": "t1"}, {"id": 5, "threadId": "t1"}, {"id": ""},
                        {"id": "m2"}, {"id": "m3", "threadId": 4}, {"id": "m4", "threadId": "t1"}]})",
       {"email-m4"},
       nullptr},
      {"messages_a_string",
       R"({"messages": "m1"})",
       {},
       "gws gmail list returned an unexpected reply (is:unread newer_than:15m)"},
      {"reply_a_list",
       R"([{"id": "m1", "threadId": "t1"}])",
       {},
       "gws gmail list returned an unexpected reply (is:unread newer_than:15m)"},
      {"more_than_asked",
       R"({"messages": [{"id": "a1", "threadId": "t1"}, {"id": "a2", "threadId": "t2"},
          {"id": "a3", "threadId": "t3"}, {"id": "a4", "threadId": "t4"}, {"id": "a5", "threadId": "t5"},
          {"id": "a6", "threadId": "t6"}]})",
       {"email-a1", "email-a2", "email-a3", "email-a4", "email-a5"},
       nullptr},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    gws_.set_rules(json::array{});
    answer_list(kInbox, json::parse(c.reply));
    answer_list(kSent, listing({}));
    gws_.answer(kThread, json::parse(R"({"messages": [{"payload": {"headers": [
        {"name": "From", "value": "a"}, {"name": "Subject", "value": "S"}]}}]})"));
    LogCapture log;
    const std::vector<Observation> found = collect_recent_emails(env());
    std::vector<std::string> keys;
    for (const Observation& observation : found) keys.push_back(observation.id_key);
    EXPECT_EQ(keys, c.keys);
    const std::vector<std::string> lines = log.lines_of(kLog);
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_NE(lines[0].find(std::string("WARNING ") + c.warning), std::string::npos) << lines[0];
    }
  }
}

struct FailureCase {
  const char* name;
  const char* inbox_rule;  // the inbox listing's rule; "" for no gws at all
  const char* hang_on;     // argument that times out
  const char* throw_on;    // argument whose call throws
  std::vector<std::string> warnings;
  std::vector<std::string> keys;
};

// Each pass stands alone: a broken inbox listing still gives sent mail, and
// a thread that cannot be fetched is skipped without ending its pass.
TEST_F(EmailSourceTest, FailuresCostOnlyTheirOwnPart) {
  const FailureCase cases[] = {
      {"inbox_exit_status",
       R"({"exit": 1, "stderr": "401 Unauthorized\nAuthorization: Bearer ya29.a0secret-token"})",
       "",
       "",
       {"WARNING gws gmail list failed (is:unread newer_than:15m): 401 Unauthorized "
        "Authorization: Bearer [hidden]"},
       {"email-sent-m3"}},
      {"inbox_hangs",
       "{}",
       "is:unread",
       "",
       {"WARNING gws gmail list timed out (is:unread newer_than:15m)"},
       {"email-sent-m3"}},
      {"inbox_not_json",
       R"({"stdout_text": "Please run gws auth login"})",
       "",
       "",
       {"WARNING gws gmail list returned invalid JSON (is:unread newer_than:15m)"},
       {"email-sent-m3"}},
      {"threads_fail_hang_or_throw",
       R"({"stdout": {"messages": [{"id": "m1", "threadId": "t1"},
          {"id": "m2", "threadId": "t2"}, {"id": "m6", "threadId": "t6"},
          {"id": "m5", "threadId": "t5"}]}})",
       R"("id": "t2")",
       R"("id": "t6")",
       {},
       {"email-m5", "email-sent-m3"}},
      {"inbox_throws",
       "{}",
       "",
       "is:unread",
       {"ERROR Inbox fetch failed: runner broke"},
       {"email-sent-m3"}},
      {"sent_throws",
       R"({"stdout": {"messages": [{"id": "m5", "threadId": "t5"}]}})",
       "",
       "in:sent",
       {"ERROR Sent mail fetch failed: runner broke"},
       {"email-m5"}},
      {"no_gws",
       "",
       "",
       "",
       {"WARNING gws CLI not found on PATH", "WARNING gws CLI not found on PATH"},
       {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::value inbox = json::parse(*c.inbox_rule == '\0' ? "{}" : c.inbox_rule);
    inbox.as_object()["words"] = kList;
    inbox.as_object()["params"] = json::object{{"q", kInbox}};
    // t1 is gone (exit status), t2 hangs and t6 throws (see hang_on,
    // throw_on), the rest answer.
    gws_.set_rules(
        json::array{inbox,
                    json::object{{"words", kThread},
                                 {"params", json::object{{"id", "t1"}}},
                                 {"exit", 4},
                                 {"stderr", "Requested entity was not found."}},
                    json::object{{"words", kThread},
                                 {"stdout", json::parse(R"({"messages": [{"payload": {"headers": [
                         {"name": "From", "value": "a"}, {"name": "Subject", "value": "S"}]}}]})")}},
                    json::object{{"words", kList},
                                 {"params", json::object{{"q", kSent}}},
                                 {"stdout", listing({{"m3", "t3"}})}}});
    if (*c.inbox_rule == '\0') gws_.uninstall();
    runner_.hang_on = c.hang_on;
    runner_.throw_on = c.throw_on;

    LogCapture log;
    const std::vector<Observation> found = collect_recent_emails(env());
    std::vector<std::string> keys;
    for (const Observation& observation : found) keys.push_back(observation.id_key);
    EXPECT_EQ(keys, c.keys);
    std::vector<std::string> lines = log.lines_of(kLog);
    ASSERT_EQ(lines.size(), c.warnings.size()) << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("secret"), std::string::npos) << lines[i];
    }
  }
}

TEST_F(EmailSourceTest, ThousandMessageThreadIsCutTo2000Characters) {
  answer_list(kInbox, listing({{"m1", "t1"}}));
  answer_list(kSent, listing({}));
  json::array messages;
  for (int i = 0; i < 1000; ++i) {
    const std::string from = "Sender " + std::to_string(i) + " <s@x.org>";
    messages.push_back(mail(from.c_str(), "Zoë <z@x.org>", "Långt",
                            "Mon, 6 Apr 2026 09:00:00 +0000",
                            "ééééé ✓ 😀 a long snippet that goes on and on and on"));
  }
  answer_thread("t1", messages);
  const std::vector<Observation> found = collect_recent_emails(env());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sender, "Sender 999 <s@x.org>");
  EXPECT_EQ(count_code_points(found[0].text), 2000u);
  EXPECT_TRUE(is_valid_utf8(found[0].text));
  EXPECT_EQ(found[0].text.rfind(
                "EMAIL THREAD (1000 messages) \u2014 Långt\n  Sender 0 <s@x.org> \u2192 Zoë", 0),
            0u)
      << found[0].text.substr(0, 100);
}

TEST_F(EmailSourceTest, SenderIsCutTo100Characters) {
  answer_list(kInbox, listing({}));
  answer_list(kSent, listing({{"m1", "t1"}}));
  const std::string to = "\"" + std::string(60, 'x') + "\" <" + std::string(60, 'y') + "@x.org>";
  answer_thread("t1", json::array{mail("me", to.c_str(), "S", "d", "s")});
  const std::vector<Observation> found = collect_recent_emails(env());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sender, ("Sam Lee \u2192 " + to).substr(0, 102));  // the arrow is 3 bytes
  EXPECT_EQ(count_code_points(found[0].sender), 100u);
}

class EmailBackfillTest : public EmailSourceTest {
 protected:
  static constexpr const char* kQuery = "in:sent newer_than:30d";

  void SetUp() override {
    gws_.answer(kList, listing({{"m1", "t1"}, {"m2", "t2"}, {"m6", "t6"}}, "p2"),
                json::object{{"q", kQuery}});
    gws_.answer(kList, listing({{"m3", "t3"}, {"m4", "t1"}}, "p3"),
                json::object{{"q", kQuery}, {"pageToken", "p2"}});
    gws_.answer(kList, listing({{"m5", "t5"}}, "p4"),
                json::object{{"q", kQuery}, {"pageToken", "p3"}});
    const auto sent = [&](const char* thread, const char* date, const char* earlier_date) {
      answer_thread(thread,
                    json::array{mail("Bo <b@x.org>", "Sam <s@x.org>", thread, earlier_date, "q"),
                                mail("Sam <s@x.org>", "Bo <b@x.org>", nullptr, date, "a")});
    };
    sent("t1", "Tue, 31 Mar 2026 10:00:00 +0000", "Mon, 30 Mar 2026 10:00:00 +0000");
    sent("t2", "yesterday at noon", "Tue, 31 Mar 2026 10:00:00 +0000");  // latest does not parse
    sent("t3", "30 Mar 26 08:00 EDT", "garbage");
    sent("t5", "Sun, 29 Mar 2026 23:00:00 GMT (UTC)", "Sun, 29 Mar 2026 22:00:00 GMT");
    sent("t6", "Wed, 1 Apr 2026 12:00:00 +0200", "Wed, 1 Apr 2026 11:00:00 +0200");
  }

  std::vector<std::string> keys_and_times(const std::vector<Observation>& found) {
    std::vector<std::string> out;
    for (const Observation& observation : found) {
      out.push_back(observation.id_key + " " + observation.timestamp);
    }
    return out;
  }
};

TEST_F(EmailBackfillTest, PagesThroughSentMailAndSortsOldestFirstByDateHeader) {
  const std::vector<Observation> found = fetch_sent_threads_backfill(env());
  EXPECT_EQ(keys_and_times(found), (std::vector<std::string>{
                                       "email-sent-m5 2026-03-30T01:00:00",
                                       "email-sent-m3 2026-03-30T14:00:00",
                                       "email-sent-m1 2026-03-31T12:00:00",
                                       "email-sent-m6 2026-04-01T12:00:00",
                                       "email-sent-m2 2026-04-05T11:30:00",
                                   }));
  // 1000 / 500 + 1 = 3 pages, 500 each; the third page's token is not followed.
  const auto lists = gws_.calls_of(kList);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0][5], R"({"userId": "me", "q": "in:sent newer_than:30d", "maxResults": 500})");
  EXPECT_EQ(
      lists[1][5],
      R"({"userId": "me", "q": "in:sent newer_than:30d", "maxResults": 500, "pageToken": "p2"})");
  EXPECT_EQ(params_of(lists[2]).at("pageToken"), "p3");
  EXPECT_EQ(gws_.calls_of(kThread).size(), 5u);
  EXPECT_EQ(found[0].sender, "Sam Lee \u2192 Bo <b@x.org>");
  EXPECT_EQ(found[0].text.rfind("[SENT] EMAIL THREAD (2 messages) \u2014 t5\n", 0), 0u);
}

TEST_F(EmailBackfillTest, KeepsTheNewestMaxThreadsAndFetchesNoMore) {
  struct Case {
    int max_threads;
    std::size_t pages;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {2, 1, {"email-sent-m1 2026-03-31T12:00:00", "email-sent-m2 2026-04-05T11:30:00"}},
      {499,
       1,
       {"email-sent-m1 2026-03-31T12:00:00", "email-sent-m6 2026-04-01T12:00:00",
        "email-sent-m2 2026-04-05T11:30:00"}},
      {500,
       2,
       {"email-sent-m3 2026-03-30T14:00:00", "email-sent-m1 2026-03-31T12:00:00",
        "email-sent-m6 2026-04-01T12:00:00", "email-sent-m2 2026-04-05T11:30:00"}},
      {0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_threads);
    const std::size_t before_lists = gws_.calls_of(kList).size();
    const std::size_t before_threads = gws_.calls_of(kThread).size();
    EXPECT_EQ(keys_and_times(fetch_sent_threads_backfill(env(), 30, c.max_threads)), c.kept);
    EXPECT_EQ(gws_.calls_of(kList).size() - before_lists, c.pages);
    EXPECT_EQ(gws_.calls_of(kThread).size() - before_threads, c.kept.size());
  }
}

// Mail stays listed for the whole look-back window, so the monitor's source
// reads a listed message's thread once; a new message in it is read again.
TEST_F(EmailSourceTest, MonitorSourceReadsEachListedThreadOnceWithTheCurrentUserName) {
  answer_list(kInbox, listing({{"m1", "t1"}}));
  answer_list(kSent, listing({{"m2", "t2"}}));
  answer_thread("t1", json::array{mail("Bo <b@x.org>", "me", "S", "d", "s")});
  answer_thread("t2", json::array{mail("me", "Bo <b@x.org>", "S", "d", "s")});
  std::string name = "Sam Lee";
  int asked = 0;
  EmailSource source(runner_, clock_, [&name, &asked] {
    ++asked;
    return name;
  });
  EXPECT_EQ(source.id(), SourceId::kEmail);
  const auto collect = [&source] {
    std::vector<std::string> found;
    for (const Observation& observation : source.collect()) {
      found.push_back(observation.id_key + " " + observation.sender);
    }
    return found;
  };

  EXPECT_EQ(collect(), (std::vector<std::string>{"email-m1 Bo <b@x.org>",
                                                 "email-sent-m2 Sam Lee \u2192 Bo <b@x.org>"}));
  EXPECT_EQ(collect(), std::vector<std::string>{});
  EXPECT_EQ(asked, 1) << "a call with nothing sent reads no identity";
  EXPECT_EQ(gws_.calls_of(kList).size(), 4u);
  EXPECT_EQ(gws_.calls_of(kThread).size(), 2u);

  name = "Samantha Lee";
  answer_list(kSent, listing({{"m3", "t2"}, {"m2", "t2"}}));
  EXPECT_EQ(collect(), std::vector<std::string>{"email-sent-m3 Samantha Lee \u2192 Bo <b@x.org>"});
  EXPECT_EQ(gws_.calls_of(kThread).size(), 3u);
}

}  // namespace
}  // namespace halvora

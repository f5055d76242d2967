#include "halvora/llm/triage.hpp"
#include "halvora/wiki/index_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvora/core/config.hpp"
#include "halvora/core/keychain.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {

// Readable failure output; internal linkage so no other test can collide.
[[maybe_unused]] static void PrintTo(const Verdict& verdict, std::ostream* out) {
  *out << (verdict.relevant ? "keep(" : "drop(") << verdict.reason << ")";
}

namespace {

namespace json = boost::json;
using testing::FakeModelServer;
using testing::ManualClock;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kKeep = "triage missing verdict — keeping";
constexpr std::string_view kParseFailed = "triage parse failed — keeping";
constexpr std::string_view kShapeError = "triage shape error — keeping";
constexpr std::string_view kNotAList = "triage verdicts not a list — keeping";

// A simple template that shows exactly what triage fills in.
constexpr std::string_view kTestTemplate =
    "user={user_name}/{user_first_name}/{user_email}\n"
    "catalog:\n{index_md}\n"
    "items:\n{signals_block}\n"
    "{{\"verdicts\": []}}";

using testing::LogCapture;

class NoKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void write(std::string_view, std::string_view, std::string_view) override {}
  std::string_view kind() const override { return "test"; }
};

json::object observation(std::string source, std::string sender, std::string text) {
  return {{"source", std::move(source)},
          {"sender", std::move(sender)},
          {"text", std::move(text)},
          {"timestamp", "2026-04-05T09:30:00"},
          {"id_key", "k"}};
}

Verdict keep(std::string_view reason) { return {true, std::string(reason)}; }
Verdict drop(std::string_view reason) { return {false, std::string(reason)}; }

// --- candidate block ------------------------------------------------------

struct BlockCase {
  const char* name;
  json::object candidate;
  std::string line;
};
void PrintTo(const BlockCase& block_case, std::ostream* out) { *out << block_case.name; }

class CandidateBlockLine : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CandidateBlockLine, FormatsOneCandidate) {
  EXPECT_EQ(candidate_block({GetParam().candidate}), GetParam().line);
}

const std::string kHundredA(100, 'a');
const std::string kWide100 = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "é";
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    TriageCandidateBlock, CandidateBlockLine,
    ::testing::Values(
        BlockCase{"Plain", observation("email", "Ann <ann@x.io>", "Lunch?"),
                  "1. [email] Ann <ann@x.io>: Lunch?"},
        BlockCase{"MissingFields", json::object{}, "1. [?] ?: "},
        BlockCase{"NonStringFieldsCountAsMissing",
                  json::object{{"source", 3}, {"sender", nullptr}, {"text", json::array{1}}},
                  "1. [?] ?: "},
        BlockCase{"EmptySenderIsUnknown", observation("imessage", "", "hi"), "1. [imessage] ?: hi"},
        BlockCase{"SenderCutTo80", observation("email", kHundredA, "x"),
                  "1. [email] " + std::string(80, 'a') + ": x"},
        BlockCase{"SenderCutCountsCharacters", observation("email", kWide100, "x"),
                  "1. [email] " + kWide100.substr(0, 160) + ": x"},
        BlockCase{"SenderLineFeedsBecomeSpaces", observation("email", "Ann\nLee\n", "x"),
                  "1. [email] Ann Lee : x"},
        BlockCase{"TextBecomesOneTrimmedLine",
                  observation("whatsapp", "Bo", "\n  first line\nsecond line\n\n"),
                  "1. [whatsapp] Bo: first line second line"},
        BlockCase{"TextCutTo600AfterTrim",
                  observation("browser", "Bo", "  " + std::string(700, 'z')),
                  "1. [browser] Bo: " + std::string(600, 'z')},
        BlockCase{"SourceCannotBreakTheLine", observation("email\n2. [x", "Bo", "t"),
                  "1. [email 2. [x] Bo: t"}),
    [](const ::testing::TestParamInfo<BlockCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST(TriageCandidateBlock, NumbersCandidatesOnePerLine) {
  EXPECT_EQ(candidate_block({observation("email", "A", "one"), observation("browser", "B", "two"),
                             observation("imessage", "C", "three")}),
            "1. [email] A: one\n2. [browser] B: two\n3. [imessage] C: three");
  EXPECT_EQ(candidate_block({}), "");
}

// --- index.md ---------------------------------------------------------------

TEST(TriageLoadIndexMd, ReadsAsIsWithInvalidBytesReplaced) {
  TempDir wiki;
  EXPECT_EQ(load_index_md(wiki.path()), "");
  write_text(wiki / "index.md", "# Index\n\n- Ann \xff\n");
  EXPECT_EQ(load_index_md(wiki.path()), "# Index\n\n- Ann \xEF\xBF\xBD\n");
  std::filesystem::remove(wiki / "index.md");
  std::filesystem::create_directory(wiki / "index.md");
  EXPECT_EQ(load_index_md(wiki.path()), "");
}

// --- the batch call ---------------------------------------------------------

class TriageBatch : public ::testing::Test {
 protected:
  TriageBatch() : clock_(Instant{std::chrono::seconds(1775361600)}), secrets_(keychain_) {
    config_.WIKI_DIR = wiki_.path();
    config_.GEMINI_BASE_URL = server_.base_url();
    write_template(std::string(kTestTemplate));
  }

  void write_template(const std::string& text) { write_text(wiki_ / "prompts/prefilter.md", text); }

  std::vector<Verdict> run(const std::vector<json::object>& candidates,
                           const std::optional<std::string>& index_md = std::string("catalog")) {
    GeminiClient client(config_, secrets_, clock_);
    return triage_batch(client, candidates, index_md);
  }

  // Triage of three candidates answered by `reply_text`.
  std::vector<Verdict> run_three(std::string reply_text) {
    server_.push(FakeModelServer::text_reply(std::move(reply_text)));
    return run(three_);
  }

  std::string sent_prompt() const {
    const std::vector<testing::RecordedRequest> requests = server_.requests();
    if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
    const json::value body = requests[0].json();
    const json::value* text = body.find_pointer("/contents/0/parts/0/text", ec_);
    return text != nullptr && text->is_string() ? std::string(text->get_string()) : "<no text>";
  }

  ScopedEnv key_{"GEMINI_API_KEY", "AIza-test-key-0123"};
  TempDir wiki_;
  FakeModelServer server_;
  ManualClock clock_;
  NoKeychain keychain_;
  SecretStore secrets_;
  Config config_;
  LogCapture log_;
  mutable boost::system::error_code ec_;
  const std::vector<json::object> three_{observation("email", "Ann", "one"),
                                         observation("browser", "B", "two"),
                                         observation("whatsapp", "C", "three")};
};

struct ReplyCase {
  const char* name;
  std::string reply;
  std::vector<Verdict> expected;
};
void PrintTo(const ReplyCase& reply_case, std::ostream* out) { *out << reply_case.name; }

class TriageBatchReply : public TriageBatch, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TriageBatchReply, ReadsVerdicts) {
  EXPECT_EQ(run_three(GetParam().reply), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    TriageReplies, TriageBatchReply,
    ::testing::Values(
        ReplyCase{"WholeReply",
                  R"({"verdicts": [{"id": 1, "relevant": true, "reason": "colleague"},
                                   {"id": 2, "relevant": false, "reason": "newsletter"},
                                   {"id": 3, "relevant": true, "reason": "plan"}]})",
                  {keep("colleague"), drop("newsletter"), keep("plan")}},
        ReplyCase{"WrappedInSentences",
                  "Here you go: {\"verdicts\": [{\"id\": 2, \"relevant\": false, \"reason\": "
                  "\"ad\"}]} Hope that helps.",
                  {keep(kKeep), drop("ad"), keep(kKeep)}},
        ReplyCase{"BracesInTrailingProse",
                  "Here you go: {\"verdicts\": [{\"id\": 2, \"relevant\": false}]} Hope {that} "
                  "helps.",
                  {keep(kParseFailed), keep(kParseFailed), keep(kParseFailed)}},
        ReplyCase{"WrappedInSentenceAndFence",
                  "Sure.\n```json\n{\"verdicts\": [{\"id\": 2, \"relevant\": false, \"reason\": "
                  "\"ad\"}]}\n```\nDone.",
                  {keep(kKeep), drop("ad"), keep(kKeep)}},
        ReplyCase{"OnlyFirstAndThird",
                  R"({"verdicts": [{"id": 1, "relevant": false, "reason": "otp"},
                                   {"id": 3, "relevant": false, "reason": "receipt"}]})",
                  {drop("otp"), keep(kKeep), drop("receipt")}},
        ReplyCase{"BadIdsIgnored",
                  R"({"verdicts": [{"id": 0, "relevant": false}, {"id": 4, "relevant": false},
                                   {"id": "2", "relevant": false}, {"id": 2.0, "relevant": false},
                                   {"id": true, "relevant": false}, {"id": -1, "relevant": false},
                                   {"relevant": false}, 2, null, [1],
                                   {"id": 18446744073709551615, "relevant": false}]})",
                  {keep(kKeep), keep(kKeep), keep(kKeep)}},
        ReplyCase{"RelevantAbsentKeepsFalseDrops",
                  R"({"verdicts": [{"id": 1, "reason": "?"}, {"id": 2, "relevant": false},
                                   {"id": 3, "relevant": true}]})",
                  {keep("?"), drop(""), keep("")}},
        ReplyCase{"RelevantTruthValues",
                  R"({"verdicts": [{"id": 1, "relevant": null}, {"id": 2, "relevant": 0},
                                   {"id": 3, "relevant": ""}]})",
                  {drop(""), drop(""), drop("")}},
        ReplyCase{"RelevantEmptyContainersAreFalse",
                  R"({"verdicts": [{"id": 1, "relevant": []}, {"id": 2, "relevant": {}},
                                   {"id": 3, "relevant": 0.0}]})",
                  {drop(""), drop(""), drop("")}},
        ReplyCase{"RelevantNonEmptyValuesAreTrue",
                  R"({"verdicts": [{"id": 1, "relevant": "no"}, {"id": 2, "relevant": -1},
                                   {"id": 3, "relevant": [false]}]})",
                  {keep(""), keep(""), keep("")}},
        ReplyCase{"LaterVerdictReplacesEarlier",
                  R"({"verdicts": [{"id": 2, "relevant": false, "reason": "first"},
                                   {"id": 2, "relevant": true, "reason": "second"}]})",
                  {keep(kKeep), keep("second"), keep(kKeep)}},
        ReplyCase{"ReasonAsTextAndCut",
                  R"({"verdicts": [{"id": 1, "reason": 42}, {"id": 2, "reason": {"a": [1, null]}},
                                   {"id": 3, "reason": ")" +
                      std::string(130, 'r') + R"("}]})",
                  {keep("42"), keep(R"({"a": [1, null]})"), keep(std::string(120, 'r'))}},
        ReplyCase{"NoVerdictsKey",
                  R"({"answer": []})",
                  {keep(kShapeError), keep(kShapeError), keep(kShapeError)}},
        ReplyCase{"NotAnObject",
                  R"([{"id": 1, "relevant": false}])",
                  {keep(kShapeError), keep(kShapeError), keep(kShapeError)}},
        ReplyCase{"VerdictsNotAList",
                  R"({"verdicts": {"id": 1, "relevant": false}})",
                  {keep(kNotAList), keep(kNotAList), keep(kNotAList)}},
        ReplyCase{"VerdictsNullIsEmpty",
                  R"({"verdicts": null})",
                  {keep(kKeep), keep(kKeep), keep(kKeep)}},
        ReplyCase{"NoBraces",
                  "I cannot help with that.",
                  {keep(kParseFailed), keep(kParseFailed), keep(kParseFailed)}},
        ReplyCase{"BracesInWrongOrder",
                  "} no {",
                  {keep(kParseFailed), keep(kParseFailed), keep(kParseFailed)}},
        ReplyCase{"EmptyReply", "", {keep(kParseFailed), keep(kParseFailed), keep(kParseFailed)}}),
    [](const ::testing::TestParamInfo<ReplyCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(TriageBatch, LogsUnparsableReplyWithItsStart) {
  const std::string reply = "{" + std::string(300, 'x') + "}";
  EXPECT_EQ(run_three(reply), std::vector<Verdict>(3, keep(kParseFailed)));
  EXPECT_NE(log_.text().find("triage batch parse failed: {" + std::string(199, 'x') + "\n"),
            std::string::npos)
      << log_.text();
}

TEST_F(TriageBatch, ReplyWithoutBracePairFailsSilently) {
  for (const char* reply : {"no json here", "} no {", "only {"}) {
    EXPECT_EQ(run_three(reply), std::vector<Verdict>(3, keep(kParseFailed))) << reply;
  }
  EXPECT_EQ(log_.text().find("triage batch parse failed"), std::string::npos) << log_.text();
}

TEST_F(TriageBatch, LogsReplyWithoutVerdicts) {
  EXPECT_EQ(run_three(R"({"verdict": [1]})"), std::vector<Verdict>(3, keep(kShapeError)));
  EXPECT_NE(log_.text().find(R"(triage batch response has no verdicts: {"verdict": [1]})"),
            std::string::npos)
      << log_.text();
}

TEST_F(TriageBatch, BlockedPromptKeepsAll) {
  ScriptedReply blocked;
  blocked.body = R"({"promptFeedback": {"blockReason": "SAFETY"}})";
  server_.push(blocked);
  EXPECT_EQ(run(three_), std::vector<Verdict>(3, keep(kParseFailed)));
}

TEST_F(TriageBatch, SendsCatalogCandidatesAndIdentity) {
  write_text(wiki_ / "people/ada.md", "---\nself: true\nemail: ada@x.io\n---\n# Ada Park\n");
  server_.push(FakeModelServer::text_reply(R"({"verdicts": []})"));
  run({observation("email", std::string(100, 's'), "line one\nline two")},
      std::string("\n  - [[people/bo]]\n\n"));
  EXPECT_EQ(sent_prompt(),
            "user=Ada Park/Ada/ada@x.io\ncatalog:\n- [[people/bo]]\nitems:\n"
            "1. [email] " +
                std::string(80, 's') +
                ": line one line two\n"
                "{\"verdicts\": []}");
}

TEST_F(TriageBatch, EmptyCatalogIsNamed) {
  server_.push(FakeModelServer::text_reply(R"({"verdicts": []})"));
  run(three_, std::string(" \n\t"));
  EXPECT_NE(sent_prompt().find("catalog:\n(no wiki entries yet)\nitems:"), std::string::npos)
      << sent_prompt();
}

TEST_F(TriageBatch, ReadsCatalogFromWikiWhenNotGiven) {
  server_.push(FakeModelServer::text_reply(R"({"verdicts": []})"));
  server_.push(FakeModelServer::text_reply(R"({"verdicts": []})"));
  run(three_, std::nullopt);
  write_text(wiki_ / "index.md", "\n# Catalog\n- Bo\n");
  run(three_, std::nullopt);
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto prompt = [](const testing::RecordedRequest& request) {
    return std::string(request.json().at_pointer("/contents/0/parts/0/text").as_string());
  };
  EXPECT_NE(prompt(requests[0]).find("catalog:\n(no wiki entries yet)\n"), std::string::npos);
  EXPECT_NE(prompt(requests[1]).find("catalog:\n# Catalog\n- Bo\nitems:"), std::string::npos);
}

TEST_F(TriageBatch, RequestSettings) {
  config_.INTEGRATE_MODEL = "fast-model-1";
  server_.push(FakeModelServer::text_reply(R"({"verdicts": []})"));
  run(three_);
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1beta/models/fast-model-1:generateContent");
  const json::value body = requests[0].json();
  const json::object& generation = body.at("generationConfig").as_object();
  EXPECT_EQ(generation.at("maxOutputTokens").to_number<int>(), 2048);
  EXPECT_DOUBLE_EQ(generation.at("temperature").to_number<double>(), 0.1);
  EXPECT_EQ(generation.at("responseMimeType"), "application/json");
}

TEST_F(TriageBatch, NoCandidatesNoCall) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TriageBatch, MissingTemplateKeepsAll) {
  std::filesystem::remove(wiki_ / "prompts/prefilter.md");
  EXPECT_EQ(run(three_), std::vector<Verdict>(3, keep("triage prompt missing — keeping")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_NE(log_.text().find("prefilter prompt missing at Halvora/prompts/prefilter.md"),
            std::string::npos)
      << log_.text();
}

TEST_F(TriageBatch, UnknownPlaceholderKeepsAll) {
  write_template("{signals_block} {mood}");
  EXPECT_EQ(run(three_), std::vector<Verdict>(3, keep("triage template error — keeping")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_NE(log_.text().find("prefilter prompt missing placeholder mood\n"), std::string::npos)
      << log_.text();
}

TEST_F(TriageBatch, BrokenTemplateReachesCaller) {
  write_template("{signals_block} {\"verdicts\": []}");
  EXPECT_THROW(run(three_), prompts::FormatError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TriageBatch, ServiceErrorKeepsAllWithoutRetry) {
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad request body"));
  EXPECT_EQ(run(three_), std::vector<Verdict>(3, keep("triage API failed — keeping")));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(clock_.slept(), std::chrono::microseconds::zero());
  EXPECT_NE(log_.text().find("triage batch Flash-Lite call failed: "), std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("bad request body"), std::string::npos) << log_.text();
}

// --- the shipped template ---------------------------------------------------

TEST(TriageDefaultTemplate, UsesExactlyItsFields) {
  const std::filesystem::path assets = std::filesystem::path(HALVORA_SOURCE_DIR) / "default_assets";
  const std::string text = prompts::load(assets, "prefilter");
  const prompts::Fields fields{{"index_md", "<catalog>"}, {"signals_block", "<items>"},
                               {"user_name", "<name>"},   {"user_first_name", "<first>"},
                               {"user_email", "<email>"}, {"user_profile", "<profile>"}};
  const std::string filled = prompts::fill(text, fields);
  for (const auto& [name, value] : fields) {
    EXPECT_NE(filled.find(value), std::string::npos) << name;
    prompts::Fields without = fields;
    without.erase(name);
    try {
      prompts::fill(text, without);
      ADD_FAILURE() << name << " is not used";
    } catch (const prompts::MissingFieldError& error) {
      EXPECT_EQ(error.field(), name);
    }
  }
  EXPECT_NE(filled.find(R"({"verdicts": [{"id": 1, "relevant": true, "reason": )"),
            std::string::npos);
  EXPECT_EQ(filled.find("{{"), std::string::npos);
}

}  // namespace
}  // namespace halvora

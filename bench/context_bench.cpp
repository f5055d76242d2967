// The wiki context of one integration cycle (build_analysis_context) on a
// 2,000-page wiki (1,000 people and 1,000 projects pages of 1.5-3 KB) with a
// batch of 200 observations. `qmd` is faked: every keyword or vector search
// answers at once with a fixed JSON result naming a few existing pages, so
// the figure is this process's own work (listing and reading the wiki,
// picking tokens and the query, parsing results, rendering) without the
// search tool's. The wiki is generated once from a fixed seed in a temporary
// folder, the first time the benchmark runs, and read warm from then on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/context_retriever.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"
#include "halvora/core/env.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kPerCategory = 1000;
constexpr std::size_t kObservations = 200;
constexpr std::string_view kUserSlug = "sam-rivera";

constexpr std::array<std::string_view, 32> kFirstNames = {
    "Ana",  "Ben",    "Chloe", "Dev",  "Elif",  "Farid", "Greta",  "Hugo",  "Ines", "Jon",  "Kemal",
    "Lena", "Mateo",  "Nora",  "Omar", "Priya", "Quinn", "Rosa",   "Soren", "Tara", "Umar", "Vera",
    "Wes",  "Ximena", "Yusuf", "Zoe",  "Aiko",  "Bruno", "Carmen", "Diego", "Emma", "Felix"};
constexpr std::array<std::string_view, 32> kLastNames = {
    "Alvarez", "Brandt", "Costa",    "Dubois",    "Eriksen", "Fischer",  "Garcia", "Haddad",
    "Ivanova", "Jensen", "Kowalski", "Lindqvist", "Moreau",  "Nakamura", "Okafor", "Petrov",
    "Quist",   "Romano", "Silva",    "Tanaka",    "Ueda",    "Varga",    "Weber",  "Xu",
    "Yilmaz",  "Zhang",  "Abbott",   "Becker",    "Castro",  "Delgado",  "Evans",  "Ford"};
constexpr std::array<std::string_view, 32> kProjectPlaces = {
    "Garden",  "Roof",   "Kitchen", "Office", "School",  "Summer",  "Harbor", "Atlas",
    "Cedar",   "Delta",  "Ember",   "Falcon", "Granite", "Horizon", "Island", "Juniper",
    "Kestrel", "Lumen",  "Maple",   "Nimbus", "Orchard", "Pioneer", "Quarry", "River",
    "Summit",  "Timber", "Unity",   "Valley", "Willow",  "Yarrow",  "Zenith", "Beacon"};
constexpr std::array<std::string_view, 32> kProjectKinds = {
    "Repair",  "Launch",   "Redesign", "Migration",   "Renewal",    "Budget",     "Hiring",
    "Move",    "Audit",    "Rollout",  "Campaign",    "Refit",      "Study",      "Pilot",
    "Upgrade", "Review",   "Trip",     "Festival",    "Fundraiser", "Onboarding", "Survey",
    "Lease",   "Build",    "Sprint",   "Partnership", "Grant",      "Workshop",   "Prototype",
    "Cleanup", "Contract", "Portal",   "Report"};
constexpr std::array<std::string_view, 48> kWords = {
    "the",    "meeting", "budget",   "contract", "weekly",   "review",  "with",      "about",
    "agreed", "pending", "invoice",  "school",   "travel",   "plans",   "call",      "draft",
    "team",   "client",  "family",   "schedule", "deadline", "notes",   "follow",    "up",
    "on",     "and",     "for",      "shared",   "document", "quote",   "design",    "feedback",
    "next",   "steps",   "last",     "week",     "office",   "remote",  "interview", "offer",
    "vendor", "payment", "reminder", "dinner",   "visit",    "renewal", "insurance", "lease"};
constexpr std::array<std::string_view, 8> kDomains = {
    "brightline.com", "northwind.io",    "acmehealth.org", "lumenlabs.dev",
    "harborbank.com", "cedarschool.org", "orbitalhq.co",   "fieldnotes.app"};
constexpr std::array<std::string_view, 8> kTags = {"work",   "family", "home",   "health",
                                                   "travel", "money",  "school", "friends"};

// Deterministic on every platform: std::mt19937's sequence is fixed by the
// standard, and only its raw output is used (distributions are not).
class Rng {
 public:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_()) % n; }
  template <typename T, std::size_t N>
  T pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::mt19937 rng_{20261215};
};

struct Entity {
  std::string name;
  std::string slug;
  std::string email;  // people only
};

std::vector<Entity> make_people() {
  std::vector<Entity> people;
  for (std::size_t i = 0; i < kPerCategory; ++i) {
    const std::string first(kFirstNames[i % kFirstNames.size()]);
    const std::string last(kLastNames[(i / kFirstNames.size()) % kLastNames.size()]);
    const std::string name = first + " " + last;
    people.push_back({name, slugify(name),
                      to_lower_ascii(first) + "." + to_lower_ascii(last) + "@" +
                          std::string(kDomains[i % kDomains.size()])});
  }
  return people;
}

std::vector<Entity> make_projects() {
  std::vector<Entity> projects;
  for (std::size_t i = 0; i < kPerCategory; ++i) {
    const std::string name =
        std::string(kProjectPlaces[i % kProjectPlaces.size()]) + " " +
        std::string(kProjectKinds[(i / kProjectPlaces.size()) % kProjectKinds.size()]);
    projects.push_back({name, slugify(name), ""});
  }
  return projects;
}

// Prose with the odd wiki link and full name, as integration writes it.
std::string paragraph(Rng& rng, const std::vector<Entity>& linked,
                      const std::vector<Entity>& named) {
  std::string text;
  const std::size_t words = 40 + rng.below(50);
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    const std::size_t roll = rng.below(30);
    if (roll == 0) {
      text += "[[" + linked[rng.below(linked.size())].slug + "]]";
    } else if (roll == 1) {
      text += named[rng.below(named.size())].name;
    } else {
      text += rng.pick(kWords);
    }
    if (rng.below(12) == 0) text += '.';
  }
  return text + ".";
}

std::string make_page(Rng& rng, std::string_view type, const Entity& entity,
                      const std::vector<Entity>& linked, const std::vector<Entity>& named) {
  std::string text = "---\ntype: ";
  text += type;
  text += "\naliases: [" + entity.name + "]\n";
  if (!entity.email.empty()) text += "emails: [" + entity.email + "]\n";
  text += "updated: 2026-0" + std::to_string(1 + rng.below(9)) + "-1" +
          std::to_string(rng.below(10)) + "\ntags: [" + std::string(rng.pick(kTags)) + ", " +
          std::string(rng.pick(kTags)) + "]\n---\n# " + entity.name + "\n\n" +
          paragraph(rng, linked, named) + "\n\n## Notes\n";
  const std::size_t target = 1500 + rng.below(1500);
  while (text.size() < target) text += "\n" + paragraph(rng, linked, named) + "\n";
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string timestamp(std::size_t minute) {
  const std::size_t hour = 8 + minute / 60;
  const auto two = [](std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  return "2026-04-06T" + two(hour) + ":" + two(minute % 60) + ":00";
}

// A realistic batch: mostly messages and mail about people and projects in
// the wiki, some of them sent by the user, plus meetings and browsing.
std::vector<json::object> make_observations(Rng& rng, const std::vector<Entity>& people,
                                            const std::vector<Entity>& projects) {
  std::vector<json::object> records;
  for (std::size_t i = 0; i < kObservations; ++i) {
    const Entity& person = people[rng.below(people.size())];
    const Entity& other = people[rng.below(people.size())];
    const Entity& project = projects[rng.below(projects.size())];
    const std::string first = person.name.substr(0, person.name.find(' '));
    const std::string filler = std::string(rng.pick(kWords)) + " " + std::string(rng.pick(kWords)) +
                               " " + std::string(rng.pick(kWords));
    json::object record;
    const std::size_t kind = rng.below(20);
    if (kind < 8) {
      const bool sent = rng.below(3) == 0;
      record["source"] = "imessage";
      record["sender"] = sent ? std::string("You")
                              : person.name + " (+1555" + std::to_string(1000000 + i * 7919) + ")";
      record["text"] = sent ? "Hey " + first + ", can we move the " + project.name +
                                  " call to Thursday? " + other.name + " has the " + filler
                            : "Sounds good, I talked to " + other.name + " about " + project.name +
                                  " and the " + filler + " is still open";
      record["id_key"] = "imsg:" + std::to_string(40000 + i);
    } else if (kind < 14) {
      const bool sent = rng.below(4) == 0;
      record["source"] = "email";
      record["sender"] = sent ? "You \xe2\x86\x92 " + person.name + " <" + person.email + ">"
                              : person.name + " <" + person.email + ">";
      record["text"] = "Subject: Re: " + project.name + " " + filler + "\n\nHi " +
                       (sent ? first : std::string("Sam")) + ",\n\nAttached is the updated " +
                       filler + " for " + project.name + ". " + other.name + " (" + other.email +
                       ") will review it before the deadline. Let me know if the quote works.";
      record["id_key"] = "email:" + std::to_string(90000 + i * 13);
    } else if (kind < 17) {
      record["source"] = "calendar";
      record["sender"] = "Meeting with " + first + ", " + other.name;
      record["text"] = project.name + " review, 10:00-11:00, " + filler;
      record["id_key"] = "calendar:" + std::to_string(700 + i);
    } else {
      record["source"] = "browser";
      record["sender"] = "Chrome";
      record["text"] = project.name + " " + filler + " - " + std::string(rng.pick(kDomains));
      record["id_key"] = "browser:" + std::to_string(5000 + i);
    }
    record["timestamp"] = timestamp(i);
    records.push_back(std::move(record));
  }
  return records;
}

// Rows as `qmd ... --json` prints them: the `good` pages ("category/slug")
// scored above every cut-off, then rows that must be dropped: a meta file,
// an event page, a weak match.
std::string qmd_rows(const std::vector<std::string>& good) {
  json::array rows;
  double score = 0.95;
  const auto row = [&rows](const std::string& file, double value) {
    rows.push_back(json::object{{"docid", "#" + std::to_string(rows.size() + 100)},
                                {"score", value},
                                {"file", "qmd://wiki/" + file},
                                {"title", file},
                                {"snippet", "@@ -3,4 @@ (2 before, 6 after)\nweekly review"}});
  };
  for (const std::string& name : good) {
    row(name + ".md", score);
    score -= 0.04;
  }
  row("index.md", 0.9);
  row("events/2026-04-01/kickoff.md", 0.88);
  row("people/zoe-xu.md", 0.31);
  return json::serialize(rows);
}

// Answers every `qmd` call with its canned rows; starts no process.
class FakeQmd final : public ProcessRunner {
 public:
  FakeQmd(std::string keyword_rows, std::string vector_rows)
      : keyword_rows_(std::move(keyword_rows)), vector_rows_(std::move(vector_rows)) {}

  ProcessResult run(const ProcessRequest& request) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    ProcessResult result;
    if (request.argv.size() < 2 || request.argv[0] != "qmd") {
      result.outcome = ProcessOutcome::kNotFound;
      result.error_message = "only qmd is faked";
      return result;
    }
    result.outcome = ProcessOutcome::kExited;
    result.exit_code = 0;
    result.out = request.argv[1] == "vsearch" ? vector_rows_ : keyword_rows_;
    return result;
  }

  std::size_t calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  const std::string keyword_rows_;
  const std::string vector_rows_;
  std::atomic<std::size_t> calls_{0};
};

struct Fixture {
  fs::path root;
  fs::path wiki;
  std::vector<std::string> retrieved;  // "category/slug" of every page the fake names
  std::vector<json::object> observations;
  std::unique_ptr<FakeQmd> qmd;
  std::uintmax_t wiki_bytes = 0;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "halvora-bench-context-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    wiki = root / "wiki";
    ensure_dirs(wiki);
    fs::create_directories(root / "home");

    Rng rng;
    const std::vector<Entity> people = make_people();
    const std::vector<Entity> projects = make_projects();
    const auto write_all = [&](std::string_view category, std::string_view type,
                               const std::vector<Entity>& entities,
                               const std::vector<Entity>& linked) {
      for (const Entity& entity : entities) {
        const std::string text = make_page(rng, type, entity, linked, people);
        write_text(wiki / category / (entity.slug + ".md"), text);
        wiki_bytes += text.size();
      }
    };
    write_all("people", "person", people, projects);
    write_all("projects", "project", projects, people);
    write_text(wiki / "people" / (std::string(kUserSlug) + ".md"),
               "---\nself: true\npreferred_name: Sam\nemails: [sam@rivera.me]\n---\n# Sam "
               "Rivera\n\nProduct lead; two kids; renovating the house this spring.\n");
    rebuild_index(wiki);

    // Keyword rows repeat a page, as qmd gives one row per matching chunk.
    const std::vector<std::string> keyword = {
        "people/" + people[3].slug, "people/" + people[250].slug, "projects/" + projects[40].slug,
        "people/" + people[3].slug};
    const std::vector<std::string> vector = {"projects/" + projects[40].slug,
                                             "projects/" + projects[600].slug,
                                             "people/" + people[777].slug};
    retrieved = {keyword[0], keyword[1], keyword[2], vector[1], vector[2]};
    qmd = std::make_unique<FakeQmd>(qmd_rows(keyword), qmd_rows(vector));
    observations = make_observations(rng, people, projects);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

// Empty when every page the fake names appears whole in the context.
std::string missing_page(const Fixture& f, const std::string& context) {
  for (const std::string& name : f.retrieved) {
    const std::string text = read_file(f.wiki / (name + ".md")).value_or("");
    if (text.empty() || context.find(trim(text)) == std::string::npos) return name;
  }
  return "";
}

void build_context(benchmark::State& state) {
  const Fixture& f = fixture();
  Config config;
  config.WIKI_DIR = f.wiki;
  config.user_home = f.root / "home";
  config.USER_SLUG = kUserSlug;
  const Env env{config, system_clock(), *f.qmd};

  const std::size_t calls_before = f.qmd->calls();
  const std::string context = build_analysis_context(env, f.observations);
  const std::size_t calls_per_context = f.qmd->calls() - calls_before;
  const std::string missing = missing_page(f, context);
  if (!missing.empty()) {
    state.SkipWithError(("the context lacks the full text of " + missing).c_str());
    return;
  }

  for (auto _ : state) {
    benchmark::DoNotOptimize(build_analysis_context(env, f.observations));
  }
  state.counters["pages"] = static_cast<double>(2 * kPerCategory + 1);
  state.counters["wiki_MB"] = static_cast<double>(f.wiki_bytes) / 1e6;
  state.counters["observations"] = static_cast<double>(f.observations.size());
  state.counters["qmd_calls"] = static_cast<double>(calls_per_context);
  state.counters["context_kB"] = static_cast<double>(context.size()) / 1e3;
}

[[maybe_unused]] const bool kRegistered = [] {
  benchmark::RegisterBenchmark("context/build_analysis_context/2000_pages", build_context)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace halvora

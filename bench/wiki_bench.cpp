// The wiki's read paths measured against a plain read of the same files.
// A wiki of realistic pages (frontmatter, heading, a few paragraphs with wiki
// links, 1.5-3 KB each) is generated once from a fixed seed in a temporary
// folder; every benchmark then runs on warm files, so the figures compare
// the work done per page rather than the disk.
//
// Two wikis: 5,000 pages, far beyond the catalog's 200-entry cap, and 200
// pages, where the catalog reads every page. A third, for the link sweep:
// 2,000 people and projects with three phrases each, 3,000 event pages, and
// plain mentions of the entities (some inside code, some already linked)
// on every page.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/link_sweep.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 64> kWords = {
    "the",      "project",   "meeting", "budget",    "roof",    "contract",  "weekly",   "review",
    "with",     "about",     "agreed",  "pending",   "invoice", "garden",    "school",   "travel",
    "plans",    "call",      "email",   "draft",     "launch",  "team",      "client",   "family",
    "schedule", "deadline",  "notes",   "follow",    "up",      "on",        "and",      "for",
    "shared",   "document",  "quote",   "repair",    "design",  "prototype", "feedback", "next",
    "steps",    "last",      "week",    "Monday",    "Friday",  "April",     "office",   "remote",
    "hiring",   "interview", "offer",   "vendor",    "payment", "reminder",  "kids",     "dinner",
    "doctor",   "visit",     "renewal", "insurance", "car",     "lease",     "tax",      "return"};
constexpr std::array<std::string_view, 16> kFirstNames = {
    "Ana",  "Ben", "Chloe", "Dev",  "Elif",  "Farid", "Greta", "Hugo",
    "Ines", "Jon", "Kemal", "Lena", "Mateo", "Nora",  "Omar",  "Priya"};
constexpr std::array<std::string_view, 16> kLastNames = {
    "Alvarez", "Brandt", "Costa",    "Dubois",    "Eriksen", "Fischer",  "Garcia", "Haddad",
    "Ivanova", "Jensen", "Kowalski", "Lindqvist", "Moreau",  "Nakamura", "Okafor", "Petrov"};
constexpr std::array<std::string_view, 8> kTags = {"work",   "family", "home",   "health",
                                                   "travel", "money",  "school", "friends"};

// Deterministic on every platform: std::mt19937's sequence is fixed by the
// standard, and only its raw output is used (distributions are not).
class TextGenerator {
 public:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_()) % n; }

  std::string paragraph(const std::vector<std::string>& slugs) {
    std::string text;
    const std::size_t words = 40 + below(50);
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) text += ' ';
      if (below(25) == 0 && !slugs.empty()) {
        text += "[[" + slugs[below(slugs.size())] + "]]";
      } else {
        text += kWords[below(kWords.size())];
      }
      if (below(12) == 0) text += '.';
    }
    return text + ".";
  }

 private:
  std::mt19937 rng_{20260405};
};

struct Wiki {
  std::string label;
  fs::path dir;
  std::vector<fs::path> files;  // every page
  std::uintmax_t bytes = 0;
};

std::string make_page(TextGenerator& gen, std::string_view type, const std::string& title,
                      const std::vector<std::string>& slugs) {
  std::string text = "---\ntype: ";
  text += type;
  text += "\naliases: [";
  text += title;
  text += "]\nupdated: 2026-0";
  text += std::to_string(1 + gen.below(9));
  text += "-1";
  text += std::to_string(gen.below(10));
  text += "\ntags: [";
  text += kTags[gen.below(kTags.size())];
  text += ", ";
  text += kTags[gen.below(kTags.size())];
  text += "]\n---\n# ";
  text += title;
  text += "\n\n";
  text += gen.paragraph(slugs);
  text += "\n\n## Notes\n";
  const std::size_t target = 1500 + gen.below(1500);
  while (text.size() < target) {
    text += '\n';
    text += gen.paragraph(slugs);
    text += '\n';
  }
  return text;
}

Wiki make_wiki(const fs::path& dir, std::string label, std::size_t per_category) {
  Wiki wiki{std::move(label), dir, {}, 0};
  TextGenerator gen;
  std::vector<std::string> people;
  std::vector<std::string> projects;
  for (std::size_t i = 0; i < per_category; ++i) {
    people.push_back(slugify(std::string(kFirstNames[i % 16]) + " " +
                             std::string(kLastNames[(i / 16) % 16]) + " " + std::to_string(i)));
    projects.push_back(slugify(std::string(kWords[gen.below(kWords.size())]) + " " +
                               std::string(kWords[gen.below(kWords.size())]) + " " +
                               std::to_string(i)));
  }
  const auto write = [&](std::string_view category, std::string_view type,
                         const std::vector<std::string>& slugs,
                         const std::vector<std::string>& linked) {
    fs::create_directories(dir / category);
    for (const std::string& slug : slugs) {
      const fs::path path = dir / category / (slug + ".md");
      const std::string text = make_page(gen, type, slug, linked);
      std::ofstream(path, std::ios::binary) << text;
      wiki.files.push_back(path);
      wiki.bytes += text.size();
    }
  };
  write("people", "person", people, projects);
  write("projects", "project", projects, people);
  return wiki;
}

// One entity of the link sweep's wiki and the phrases that name it.
struct LinkEntity {
  std::string category;
  std::string slug;
  std::vector<std::string> phrases;  // title first
};

std::vector<LinkEntity> make_link_entities(TextGenerator& gen, std::size_t per_category) {
  std::vector<LinkEntity> entities;
  for (std::size_t i = 0; i < per_category; ++i) {
    const std::string first(kFirstNames[i % 16]);
    const std::string last(kLastNames[(i / 16) % 16]);
    const std::string n = std::to_string(i);
    entities.push_back({"people", slugify(first + " " + last + " " + n),
                        {first + " " + last + " " + n, first + " " + n, last + " #" + n}});
  }
  for (std::size_t i = 0; i < per_category; ++i) {
    std::string a(kWords[gen.below(kWords.size())]);
    const std::string b(kWords[gen.below(kWords.size())]);
    const std::string n = std::to_string(i);
    const std::string title = title_case(a + " " + b) + " " + n;
    entities.push_back({"projects", slugify(title), {title, a + "-" + b + " " + n, "P" + n}});
  }
  return entities;
}

std::string mention_paragraph(TextGenerator& gen, const std::vector<LinkEntity>& entities) {
  std::string text;
  const std::size_t words = 40 + gen.below(50);
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    const LinkEntity& entity = entities[gen.below(entities.size())];
    const std::string& phrase = entity.phrases[gen.below(entity.phrases.size())];
    switch (gen.below(40)) {
      case 0:
      case 1:
        text += phrase;
        break;
      case 2:
        text += "[[" + entity.slug + "]]";
        break;
      case 3:
        text += "`" + phrase + "`";
        break;
      default:
        text += kWords[gen.below(kWords.size())];
    }
    if (gen.below(12) == 0) text += '.';
  }
  return text + ".";
}

std::string make_link_page(TextGenerator& gen, const std::string& title, std::string_view aliases,
                           const std::vector<LinkEntity>& entities) {
  std::string text = "---\naliases: [" + std::string(aliases) + "]\n---\n# " + title + "\n";
  const std::size_t target = 1500 + gen.below(1500);
  while (text.size() < target) text += "\n" + mention_paragraph(gen, entities) + "\n";
  return text;
}

Wiki make_link_wiki(const fs::path& dir) {
  Wiki wiki{"link_sweep_5000_pages", dir, {}, 0};
  TextGenerator gen;
  const std::vector<LinkEntity> entities = make_link_entities(gen, 1000);
  const auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    wiki.files.push_back(path);
    wiki.bytes += text.size();
  };
  for (const LinkEntity& entity : entities) {
    write(dir / entity.category / (entity.slug + ".md"),
          make_link_page(gen, entity.phrases[0], entity.phrases[1] + ", " + entity.phrases[2],
                         entities));
  }
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string day = "2026-01-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1);
    write(dir / "events" / day / ("event-" + std::to_string(i) + ".md"),
          make_link_page(gen, "Event " + std::to_string(i), "", entities));
  }
  return wiki;
}

void set_counters(benchmark::State& state, const Wiki& wiki) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wiki.files.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wiki.bytes));
}

// The floor: the file list is known beforehand and each file is read whole
// into a string, nothing else.
void plain_read(benchmark::State& state, const Wiki& wiki) {
  for (auto _ : state) {
    std::uintmax_t total = 0;
    for (const fs::path& file : wiki.files) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(0, std::ios::end);
      std::string text(static_cast<std::size_t>(in.tellg()), '\0');
      in.seekg(0);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      total += text.size();
      benchmark::DoNotOptimize(text.data());
    }
    benchmark::DoNotOptimize(total);
  }
  set_counters(state, wiki);
}

void rebuild(benchmark::State& state, const Wiki& wiki) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(rebuild_index(wiki.dir));
  }
  set_counters(state, wiki);
}

// The catalog after a page edit, when it has to be written (and synced)
// again: the edited page becomes the most recent one, so it is listed even
// in the capped wiki.
void rebuild_after_edit(benchmark::State& state, const Wiki& wiki) {
  const fs::path& page = wiki.files.front();
  const std::string original = read_file(page).value_or("");
  int edit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(page, std::ios::binary) << "# Edited\n\nEdit number " << ++edit << "\n"
                                          << original;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rebuild_index(wiki.dir));
  }
  std::ofstream(page, std::ios::binary) << original;
  set_counters(state, wiki);
}

void read_all(benchmark::State& state, const Wiki& wiki) {
  for (auto _ : state) {
    const std::vector<Page> pages = read_all_pages(wiki.dir);
    benchmark::DoNotOptimize(pages.data());
  }
  set_counters(state, wiki);
}

void linkify_dry_run(benchmark::State& state, const Wiki& wiki) {
  for (auto _ : state) {
    const LinkifyReport report = linkify_wiki(wiki.dir, true);
    benchmark::DoNotOptimize(report.links_added);
  }
  set_counters(state, wiki);
}

void link_catalog(benchmark::State& state, const Wiki& wiki) {
  for (auto _ : state) benchmark::DoNotOptimize(build_catalog(wiki.dir).size());
  set_counters(state, wiki);
}

void link_broken(benchmark::State& state, const Wiki& wiki) {
  const std::vector<Entity> catalog = build_catalog(wiki.dir);
  for (auto _ : state) benchmark::DoNotOptimize(find_broken_refs(wiki.dir, catalog).size());
  set_counters(state, wiki);
}

void register_for(const Wiki& wiki, bool with_read_all) {
  const auto add = [&wiki](const std::string& name, void (*fn)(benchmark::State&, const Wiki&)) {
    benchmark::RegisterBenchmark((name + "/" + wiki.label).c_str(),
                                 [fn, &wiki](benchmark::State& state) { fn(state, wiki); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("plain_read", plain_read);
  if (wiki.label.rfind("link_sweep", 0) == 0) {
    add("linkify_dry_run", linkify_dry_run);
    add("build_catalog", link_catalog);
    add("find_broken_refs", link_broken);
    return;
  }
  add("rebuild_index", rebuild);
  add("rebuild_index_after_edit", rebuild_after_edit);
  if (with_read_all) add("read_all_pages", read_all);
}

// Shows the usual console table (coloured only on a terminal), then each
// benchmark's times as multiples of the plain read of the same wiki.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Times& times = times_[run.benchmark_name()];
      times.real += run.GetAdjustedRealTime();
      times.cpu += run.GetAdjustedCPUTime();
      ++times.runs;
    }
  }

  void print_summary(std::ostream& out) const {
    out << "\nper run (ms), and as a multiple of plain_read on the same wiki\n"
        << std::left << std::setw(46) << "benchmark" << std::right << std::setw(10) << "real"
        << std::setw(8) << "x" << std::setw(10) << "cpu" << std::setw(8) << "x" << '\n';
    for (const auto& [name, times] : times_) {
      const std::string wiki = name.substr(name.find('/') + 1);
      const auto base = times_.find("plain_read/" + wiki);
      if (base == times_.end()) continue;
      const Times& plain = base->second;
      out << std::left << std::setw(46) << name << std::right << std::fixed << std::setprecision(2)
          << std::setw(10) << times.real / times.runs << std::setw(7)
          << (times.real / times.runs) / (plain.real / plain.runs) << 'x' << std::setw(10)
          << times.cpu / times.runs << std::setw(7)
          << (times.cpu / times.runs) / (plain.cpu / plain.runs) << "x\n";
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
    int runs = 0;
  };
  std::map<std::string, Times> times_;
};

// A fresh folder under the system's temporary folder, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "halvora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace
}  // namespace halvora

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const halvora::ScratchDir scratch;
  const halvora::Wiki large = halvora::make_wiki(scratch.path() / "large", "5000_pages", 2500);
  const halvora::Wiki small = halvora::make_wiki(scratch.path() / "small", "200_pages", 100);
  std::cout << large.files.size() << " pages, " << large.bytes / large.files.size()
            << " bytes on average, in " << scratch.path().string() << "\n";
  halvora::register_for(large, true);
  halvora::register_for(small, false);
  const halvora::Wiki linked = halvora::make_link_wiki(scratch.path() / "linked");
  const halvora::LinkifyReport sweep = halvora::linkify_wiki(linked.dir, true);
  std::cout << "link sweep wiki: " << linked.files.size() << " pages, " << sweep.brief() << "\n";
  halvora::register_for(linked, false);
  halvora::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary(std::cout);
  benchmark::Shutdown();
  return 0;
}

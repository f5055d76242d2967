// The link sweep: the deterministic layer behind the model's own [[slug]]
// links. It turns the first plain mention of each catalogued person or
// project on a page into a wiki link and reports links whose target page
// does not exist. Run on demand (`halvora linkify`) and by the reflection
// pass on a settled catalog, never on each page write.
//
// Guarantees: a second run changes nothing; frontmatter stays byte for byte;
// code and existing links are never touched; a page never links to itself;
// the self-page is never a target. Page content never raises: unreadable
// pages are skipped, malformed frontmatter counts as empty, a failed write
// is logged and the sweep goes on. Logger "halvora.wiki.links".
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

// One linkable page of people/ or projects/.
struct Entity {
  std::string slug;      // file name without ".md": the link target
  std::string category;  // "people" or "projects"
  std::string title;
  std::vector<std::string> phrases;  // texts that count as a mention, in order
};

// What one sweep did (or, dry, would do).
struct LinkifyReport {
  int pages_scanned = 0;
  int pages_changed = 0;
  int links_added = 0;
  std::map<std::string, int> links_by_slug;
  // (source page as "<category>/<slug>", link target as written)
  std::vector<std::pair<std::string, std::string>> broken_refs;

  // One line for the process log.
  std::string brief() const;
};

// Phrases shorter than this are never matched.
inline constexpr std::size_t kMinPhraseLength = 3;

// The text as mentions are compared without regard to case: ASCII letters
// and the capitals of the Latin-1, Latin Extended-A, Greek and Cyrillic
// blocks made small, every other byte (invalid ones included) kept. Each
// character keeps its byte length, so a position in the folded text is the
// same position in the text.
std::string fold_case(std::string_view text);

// The link key: lower case, everything but a-z and 0-9 removed, so "Ada
// Park", "ada-park" and "ADA_PARK" name the same page.
std::string link_key(std::string_view text);

// Every people page, then every projects page, that has a phrase. Pages
// marked `self: true` are left out, and so is people/<user_slug> (the
// user_slug setting names the self-page without the mark).
std::vector<Entity> build_catalog(const std::filesystem::path& wiki_dir,
                                  std::string_view user_slug = {});

// The body with the first unprotected mention of each entity not yet linked
// on it made a link, and the links added per slug. The entity whose slug is
// `self_slug` is never linked.
std::pair<std::string, std::map<std::string, int>> linkify_body(
    std::string_view body, const std::vector<Entity>& catalog, std::string_view self_slug = {});

// Links on people and project pages whose target is no people or project
// page, as sorted (source, target) pairs.
std::vector<std::pair<std::string, std::string>> find_broken_refs(
    const std::filesystem::path& wiki_dir, const std::vector<Entity>& catalog);

// One sweep over the wiki's pages with the catalog build_catalog gives; a
// dry run computes the same report and writes nothing.
LinkifyReport linkify_wiki(const std::filesystem::path& wiki_dir, bool dry_run = false,
                           std::string_view user_slug = {});

}  // namespace halvora

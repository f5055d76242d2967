// Contact details for people pages from the user's own data: the macOS
// address book first (local and authoritative), then, for pages still
// without an address, the user's Gmail correspondence through `gws`. Values
// are only ever appended to a page's frontmatter, never removed or
// overwritten; a name that fits several address-book people is reported,
// not guessed. The self-page is never touched, and a page whose frontmatter
// is not a YAML mapping is never rewritten. Every outside source fails soft
// to "nothing found". Logger "halvora.upkeep.enrich".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/core/env.hpp"

namespace halvora {

struct ContactMatch {
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::string company;
  std::vector<std::string> nicknames;
  std::vector<std::string> sources;  // "macos", "gmail", in the order consulted
  bool ambiguous = false;

  bool empty() const {
    return emails.empty() && phones.empty() && company.empty() && nicknames.empty();
  }
};

struct PageEnrichment {
  std::string slug;
  std::vector<std::string> added_emails;
  std::vector<std::string> added_phones;
  std::string added_company;
  std::vector<std::string> sources;
  bool ambiguous = false;

  // "<slug>: +email a, b; +phone ...; +company ..." or "<slug>: no change".
  std::string brief() const;
};

struct EnrichmentReport {
  int pages_scanned = 0;
  int pages_changed = 0;
  std::vector<PageEnrichment> changes;
  std::vector<std::string> ambiguous;  // slugs

  std::string brief() const;
};

// One person of the address book.
struct AddressBookContact {
  std::string full_name;  // first and last name joined by a blank, trimmed
  std::string first;
  std::string last;
  std::string org;
  std::string nickname;
  std::vector<std::string> phones;
  std::vector<std::string> emails;
};

// The address book of the user whose home is given, read once on first use
// and kept for the life of the object (contacts added later are seen after
// a restart). Safe from several threads.
class AddressBook {
 public:
  explicit AddressBook(std::filesystem::path home) : home_(std::move(home)) {}
  const std::vector<AddressBookContact>& contacts();

 private:
  std::filesystem::path home_;
  std::once_flag loaded_;
  std::vector<AddressBookContact> contacts_;
};

struct EnrichmentOptions {
  bool use_gmail = true;
  std::chrono::milliseconds gws_timeout{std::chrono::seconds(20)};
  std::size_t gmail_messages = 8;
};

// The one person the page's name or an alias names (compared in lower case
// with each contact's full name, nickname, first name and organisation);
// `ambiguous` when several people fit.
ContactMatch lookup_macos_contact(const std::vector<AddressBookContact>& contacts,
                                  std::string_view name, const std::vector<std::string>& aliases);

// The addresses of the From, To and Cc entries that carry every word of
// the name, in the first message of each of the first threads a Gmail
// search for the name finds; most frequent first.
ContactMatch lookup_gmail_for_name(ProcessRunner& runner, std::string_view name,
                                   const EnrichmentOptions& options = {});

// Every people/*.md page (names starting with "." or "_" left out), in name
// order.
EnrichmentReport enrich_people_pages(const Env& env, AddressBook& book,
                                     const EnrichmentOptions& options = {});

}  // namespace halvora

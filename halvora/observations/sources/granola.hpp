// Meeting notes from Granola's local cache, joined onto the calendar
// meetings of the onboarding backfill: the calendar says which meetings
// took place, the notes add what was said. Notes that match no meeting
// become observations of their own, so nothing is lost. Only onboarding
// reads the cache; the monitor never does. Logger
// "halvora.observations.granola".
//
// The cache belongs to Granola; only the members named here are read, and
// every one of them may hold anything: a value of the wrong type counts as
// missing. Only a file whose outer shape is not the one known (an object
// holding cache.state, each an object) stops the caller, with
// GranolaCacheError, because it means the format changed under us.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/base/iso_time.hpp"
#include "halvora/observations/observation.hpp"

namespace halvora {

class GranolaCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace granola {

// ~/Library/Application Support/Granola/cache-v6.json under `user_home`.
std::filesystem::path cache_path(const std::filesystem::path& user_home);

// Document id -> document, in cache order; only members that are objects.
// Empty when the file is missing (silently) or unreadable or not JSON (the
// warning "Failed to read Granola cache: <error>"). Throws
// GranolaCacheError, naming the file, for a cache of another shape.
boost::json::object load_documents(const std::filesystem::path& cache);

// Document id -> its transcript entries, only members that are arrays.
// Empty, without a word, when the file is missing, unreadable or not JSON;
// throws GranolaCacheError like load_documents.
boost::json::object load_transcripts(const std::filesystem::path& cache);

// The standalone observation of one document with its transcript entries
// (nullptr for none), or nullopt when the document has no readable creation
// time or nothing to tell (no notes, transcript, overview, summary or
// attendees).
std::optional<Observation> build_observation(const boost::json::object& document,
                                             const boost::json::array* transcript);

}  // namespace granola

// Appends the notes of the matching Granola document to each calendar
// observation (same local day, the most shared attendee addresses, the first
// in the cache on a tie) and returns them in their order, followed by the
// standalone observations of the documents created in the last `days` days
// that matched none, sorted by time. `now` is the present local time. With
// no cache, or no documents in it, the calendar observations come back
// unchanged. Throws GranolaCacheError for a cache of another shape.
std::vector<Observation> enrich_calendar_observations(std::vector<Observation> observations,
                                                      const std::filesystem::path& user_home,
                                                      LocalTime now, int days = 30);

}  // namespace halvora

#include "halvora/agent/pending_batches.hpp"

#include <optional>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "halvora/base/json.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

std::optional<std::uint64_t> offset_field(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) {
    return static_cast<std::uint64_t>(value->as_int64());
  }
  return std::nullopt;
}

std::optional<PendingBatch> batch_from(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* name = object->if_contains("name");
  const json::value* records = object->if_contains("records");
  const std::optional<std::uint64_t> failures = offset_field(*object, "failures");
  const std::optional<std::uint64_t> start = offset_field(*object, "start");
  const std::optional<std::uint64_t> end = offset_field(*object, "end");
  if (name == nullptr || !name->is_string() || records == nullptr || !records->is_array() ||
      !failures || *failures >= static_cast<std::uint64_t>(kMaxBatchFailures) || !start || !end) {
    return std::nullopt;
  }
  PendingBatch batch{std::string(name->as_string()), {}, static_cast<int>(*failures), *start, *end};
  for (const json::value& record : records->as_array()) {
    if (!record.is_object()) return std::nullopt;
    batch.records.push_back(record.as_object());
  }
  return batch;
}

}  // namespace

Result<PendingBatches> load_pending_batches(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return PendingBatches{};
  const std::optional<std::string> text = read_file(path);
  if (!text) return Error{"cannot read " + path.string(), {}};
  const std::optional<json::object> root = parse_json_object(*text);
  const std::optional<std::uint64_t> read_to = root ? offset_field(*root, "read_to") : std::nullopt;
  const json::value* batches = root ? root->if_contains("batches") : nullptr;
  if (!read_to || batches == nullptr || !batches->is_array()) {
    return Error{path.string() + " is not a list of pending batches", {}};
  }
  PendingBatches pending{*read_to, {}};
  for (const json::value& value : batches->as_array()) {
    std::optional<PendingBatch> batch = batch_from(value);
    if (!batch) return Error{path.string() + " holds a batch of the wrong shape", {}};
    pending.batches.push_back(std::move(*batch));
  }
  return pending;
}

Status save_pending_batches(const std::filesystem::path& path, const PendingBatches& pending) {
  if (pending.batches.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return Error{"cannot remove " + path.string() + ": " + ec.message(), ec};
    return {};
  }
  json::array batches;
  for (const PendingBatch& batch : pending.batches) {
    json::array records;
    for (const json::object& record : batch.records) records.push_back(record);
    batches.push_back(json::object{{"name", batch.name},
                                   {"records", std::move(records)},
                                   {"failures", batch.failures},
                                   {"start", batch.start},
                                   {"end", batch.end}});
  }
  const json::object root{{"read_to", pending.read_to}, {"batches", std::move(batches)}};
  return write_file_atomic(path, dump_json_indented(root) + "\n");
}

}  // namespace halvora

// Reads every input as each of the three reply records and holds the outcome against a plain DOM
// reading of the same text by the field rules of the records.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/models.h"

namespace tolvin {
namespace {

using nlohmann::json;

// The text as a DOM, and whether some object in it repeats a key (the DOM keeps only the last
// value, the readers refuse a repeated field).
struct Dom {
  json value;
  bool repeats_a_key = false;
};

std::optional<Dom> parse_dom(std::string_view text) {
  // A NUL byte is never valid JSON (not even inside a string), but the parser takes it for the end
  // of the input.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Dom dom;
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.back().insert(parsed.get<std::string>()).second)
      dom.repeats_a_key = true;
    return true;
  };
  dom.value = json::parse(text, note_keys, /*allow_exceptions=*/false);
  if (dom.value.is_discarded()) return std::nullopt;
  return dom;
}

// ---- The records as the field rules give them; none where the rules refuse the value ----

bool has_record_shape(const json& record, std::size_t min_elements, std::size_t max_elements) {
  return record.is_object() ||
         (record.is_array() && record.size() >= min_elements && record.size() <= max_elements);
}

// A field's value in object form (by key) or array form (by position); nullptr when left out.
const json* field(const json& record, const std::string& key, std::size_t position) {
  if (record.is_object()) {
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
  }
  return position < record.size() ? &record[position] : nullptr;
}

std::optional<std::int32_t> int32_value(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (std::in_range<std::int32_t>(number)) return static_cast<std::int32_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::in_range<std::int32_t>(number)) return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

std::optional<VenueStatus> expected_venue(const json& record) {
  if (!has_record_shape(record, 3, 3)) return std::nullopt;
  const auto* id = field(record, "venueId", 0);
  const auto* name = field(record, "venueName", 1);
  const auto* on_site = field(record, "isOnSite", 2);
  if (id == nullptr || name == nullptr || on_site == nullptr) return std::nullopt;
  const auto venue_id = int32_value(*id);
  if (!venue_id || !name->is_string() || !on_site->is_boolean()) return std::nullopt;
  return VenueStatus{*venue_id, name->get<std::string>(), on_site->get<bool>()};
}

std::optional<PingResponse> expected_ping(const json& record) {
  if (!has_record_shape(record, 1, 2)) return std::nullopt;
  PingResponse response;
  if (const auto* time = field(record, "mobileBackgroundTaskExecutionTime", 0); time && !time->is_null()) {
    if (!time->is_string()) return std::nullopt;
    response.mobile_background_task_execution_time = time->get<std::string>();
  }
  if (const auto* venues = field(record, "venueStatuses", 1)) {
    if (!venues->is_array()) return std::nullopt;
    for (const auto& entry : *venues) {
      auto venue = expected_venue(entry);
      if (!venue) return std::nullopt;
      response.venue_statuses.push_back(std::move(*venue));
    }
  }
  return response;
}

std::optional<std::string> expected_single_string(const json& record, const std::string& key) {
  if (!has_record_shape(record, 1, 1)) return std::nullopt;
  const auto* value = field(record, key, 0);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<TokenIssuanceResponse> expected_token(const json& record) {
  if (auto token = expected_single_string(record, "deviceToken"))
    return TokenIssuanceResponse{std::move(*token)};
  return std::nullopt;
}

std::optional<ErrorCodeResponse> expected_error_code(const json& record) {
  if (auto code = expected_single_string(record, "error")) return ErrorCodeResponse{std::move(*code)};
  return std::nullopt;
}

// ---- Checks ----

std::optional<std::size_t> number_at(std::string_view text) {
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A read error is one non-empty line that ends with the place of the fault in the text. A syntax
// error never repeats what the JSON reader read last (that may be part of a token).
void check_error_text(std::string_view text, std::string_view error) {
  FUZZ_CHECK(error.find_first_of("\r\n") == std::string_view::npos);
  FUZZ_CHECK(!error.starts_with("syntax error") || error.find("last read") == std::string_view::npos);
  const auto at = error.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos && at > 0);
  const auto place = error.substr(at + 9);
  const auto column_at = place.find(" column ");
  FUZZ_CHECK(column_at != std::string_view::npos);
  const auto line = number_at(place.substr(0, column_at));
  const auto column = number_at(place.substr(column_at + 8));
  FUZZ_CHECK(line && column);
  FUZZ_CHECK(*line >= 1 && *line <= static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1);
  FUZZ_CHECK(*column <= text.size());
}

template <typename Record>
void check_read(std::string_view text, const std::optional<Dom>& dom,
                const tl::expected<Record, std::string>& read, std::optional<Record> (*expect)(const json&)) {
  const auto expected = dom ? expect(dom->value) : std::nullopt;
  if (!read) {
    check_error_text(text, read.error());
    // Valid JSON without repeated keys that the field rules accept is read.
    FUZZ_CHECK(!expected || dom->repeats_a_key);
    return;
  }
  FUZZ_CHECK(dom.has_value());  // only valid JSON is read
  FUZZ_CHECK(expected && *read == *expected);
}

// A device token from the service goes back to it in the next ping unchanged.
void check_token_round_trip(const TokenIssuanceResponse& token) {
  const auto body = to_json(UserActivityPingPayload::for_credential(TokenKind::Device, token.device_token));
  const auto again = read_token_issuance_response(body);
  FUZZ_CHECK(again && *again == token);
}

}  // namespace
}  // namespace tolvin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dom = parse_dom(text);
  check_read(text, dom, read_ping_response(text), expected_ping);
  check_read(text, dom, read_error_code_response(text), expected_error_code);
  const auto token = read_token_issuance_response(text);
  check_read(text, dom, token, expected_token);
  if (token) check_token_round_trip(*token);
  return 0;
}

// Reads every input as each of the three reply records and holds the outcome against a reading
// of the same text by a reference parser of its own and the field rules of the records. The
// reference follows JSON's grammar (RFC 8259, UTF-8 text) and nothing else: no limit of a number
// type, and escapes of unpaired surrogates are text like any other, so that it can tell where the
// library's own limits show through.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/models.h"

namespace tolvin {
namespace {

// ---- The reference parser ----

struct Value;
struct Text {
  std::string utf8;             // the decoded text, where every code point has a UTF-8 form
  bool lone_surrogate = false;  // an escaped half of a surrogate pair: no UTF-8 form
};
struct Number {
  std::string text;
  bool integer = false;  // no fraction, no exponent
};
using Array = std::vector<Value>;
using Members = std::vector<std::pair<Text, Value>>;  // in text order, repeats kept
struct Value {
  std::variant<std::nullptr_t, bool, Number, Text, Array, Members> v;
};

class Reference {
 public:
  explicit Reference(std::string_view text) : text_(text) {}

  // The one value of the whole text; none when the text is no JSON text. `too_deep` is set
  // when the nesting is beyond what this reader follows (the input is then not judged).
  std::optional<Value> parse() {
    skip_whitespace();
    auto value = parse_value(0);
    skip_whitespace();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

  bool too_deep = false;

 private:
  static constexpr int kMaxDepth = 1000;

  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_whitespace() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<Value> parse_value(int depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return std::nullopt;
    }
    if (!more()) return std::nullopt;
    switch (peek()) {
      case '{':
        return parse_object(depth);
      case '[':
        return parse_array(depth);
      case '"':
        if (auto text = parse_string()) return Value{std::move(*text)};
        return std::nullopt;
      case 't':
        return take_word("true") ? std::optional(Value{true}) : std::nullopt;
      case 'f':
        return take_word("false") ? std::optional(Value{false}) : std::nullopt;
      case 'n':
        return take_word("null") ? std::optional(Value{nullptr}) : std::nullopt;
      default:
        if (auto number = parse_number()) return Value{std::move(*number)};
        return std::nullopt;
    }
  }

  std::optional<Value> parse_object(int depth) {
    ++at_;
    Members members;
    skip_whitespace();
    if (take('}')) return Value{std::move(members)};
    while (true) {
      skip_whitespace();
      if (!more() || peek() != '"') return std::nullopt;
      auto key = parse_string();
      skip_whitespace();
      if (!key || !take(':')) return std::nullopt;
      skip_whitespace();
      auto value = parse_value(depth + 1);
      if (!value) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*value));
      skip_whitespace();
      if (take('}')) return Value{std::move(members)};
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<Value> parse_array(int depth) {
    ++at_;
    Array elements;
    skip_whitespace();
    if (take(']')) return Value{std::move(elements)};
    while (true) {
      skip_whitespace();
      auto value = parse_value(depth + 1);
      if (!value) return std::nullopt;
      elements.push_back(std::move(*value));
      skip_whitespace();
      if (take(']')) return Value{std::move(elements)};
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<Number> parse_number() {
    const auto begin = at_;
    const auto digits = [&] {
      const auto first = at_;
      while (more() && peek() >= '0' && peek() <= '9') ++at_;
      return at_ > first;
    };
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return std::nullopt;
    }
    bool integer = true;
    if (take('.')) {
      if (!digits()) return std::nullopt;
      integer = false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return std::nullopt;
      integer = false;
    }
    return Number{std::string(text_.substr(begin, at_ - begin)), integer};
  }

  static void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence (Unicode's table of well-formed byte sequences), copied.
  bool copy_utf8(std::string& out) {
    const auto byte = [&](std::size_t offset) {
      return at_ + offset < text_.size() ? static_cast<unsigned char>(text_[at_ + offset]) : 0x100U;
    };
    const auto in = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (in(lead, 0xC2, 0xDF)) {
      length = in(byte(1), 0x80, 0xBF) ? 2 : 0;
    } else if (in(lead, 0xE0, 0xEF)) {
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      length = in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(lead, 0xF0, 0xF4)) {
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      length = in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (length == 0) return false;
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  std::optional<char32_t> parse_hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    at_ += 4;
    return static_cast<char32_t>(value);
  }

  std::optional<Text> parse_string() {
    ++at_;
    Text text;
    std::optional<char32_t> high;  // an escaped high surrogate that may pair with the next escape
    const auto flush_high = [&] {
      if (high) text.lone_surrogate = true;
      high.reset();
    };
    while (true) {
      if (!more()) return std::nullopt;
      const char c = peek();
      if (c == '"') {
        ++at_;
        flush_high();
        return text;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        flush_high();
        if (!copy_utf8(text.utf8)) return std::nullopt;
        continue;
      }
      ++at_;
      if (!more()) return std::nullopt;
      const char escape = text_[at_++];
      if (escape != 'u') {
        flush_high();
        static const std::map<char, char> kSimple = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                     {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
        const auto found = kSimple.find(escape);
        if (found == kSimple.end()) return std::nullopt;
        text.utf8 += found->second;
        continue;
      }
      const auto unit = parse_hex4();
      if (!unit) return std::nullopt;
      if (*unit >= 0xDC00 && *unit <= 0xDFFF && high) {
        append_utf8(text.utf8, 0x10000 + ((*high - 0xD800) << 10) + (*unit - 0xDC00));
        high.reset();
      } else {
        flush_high();
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          high = unit;
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          text.lone_surrogate = true;
        } else {
          append_utf8(text.utf8, *unit);
        }
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- The records as the field rules give them; none where the rules refuse the value ----

// A record's fields by position, from its object form (by key; a key given twice refuses the
// record) or its array form; none when the shape is wrong. A field left out is nullptr.
std::optional<std::vector<const Value*>> record_fields(const Value& record,
                                                       const std::vector<std::string_view>& keys,
                                                       std::size_t min_elements) {
  std::vector<const Value*> fields(keys.size(), nullptr);
  if (const auto* members = std::get_if<Members>(&record.v)) {
    for (const auto& [key, value] : *members) {
      if (key.lone_surrogate) continue;
      const auto field = std::find(keys.begin(), keys.end(), key.utf8);
      if (field == keys.end()) continue;
      auto& slot = fields[static_cast<std::size_t>(field - keys.begin())];
      if (slot != nullptr) return std::nullopt;
      slot = &value;
    }
    return fields;
  }
  if (const auto* elements = std::get_if<Array>(&record.v)) {
    if (elements->size() < min_elements || elements->size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < elements->size(); ++i) fields[i] = &(*elements)[i];
    return fields;
  }
  return std::nullopt;
}

std::optional<std::string> string_value(const Value& value) {
  const auto* text = std::get_if<Text>(&value.v);
  if (text == nullptr || text->lone_surrogate) return std::nullopt;
  return text->utf8;
}

std::optional<std::int32_t> int32_value(const Value& value) {
  const auto* number = std::get_if<Number>(&value.v);
  if (number == nullptr || !number->integer) return std::nullopt;
  std::int32_t result = 0;
  const auto& text = number->text;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::optional<VenueStatus> expected_venue(const Value& record) {
  const auto fields = record_fields(record, {"venueId", "venueName", "isOnSite"}, 3);
  if (!fields || (*fields)[0] == nullptr || (*fields)[1] == nullptr || (*fields)[2] == nullptr)
    return std::nullopt;
  const auto venue_id = int32_value(*(*fields)[0]);
  const auto name = string_value(*(*fields)[1]);
  const auto* on_site = std::get_if<bool>(&(*fields)[2]->v);
  if (!venue_id || !name || on_site == nullptr) return std::nullopt;
  return VenueStatus{*venue_id, *name, *on_site};
}

std::optional<PingResponse> expected_ping(const Value& record) {
  const auto fields = record_fields(record, {"mobileBackgroundTaskExecutionTime", "venueStatuses"}, 1);
  if (!fields) return std::nullopt;
  PingResponse response;
  if (const auto* time = (*fields)[0]; time != nullptr && !std::holds_alternative<std::nullptr_t>(time->v)) {
    auto text = string_value(*time);
    if (!text) return std::nullopt;
    response.mobile_background_task_execution_time = std::move(*text);
  }
  if (const auto* venues = (*fields)[1]) {
    const auto* entries = std::get_if<Array>(&venues->v);
    if (entries == nullptr) return std::nullopt;
    for (const auto& entry : *entries) {
      auto venue = expected_venue(entry);
      if (!venue) return std::nullopt;
      response.venue_statuses.push_back(std::move(*venue));
    }
  }
  return response;
}

std::optional<std::string> expected_single_string(const Value& record, std::string_view key) {
  const auto fields = record_fields(record, {key}, 1);
  if (!fields || (*fields)[0] == nullptr) return std::nullopt;
  return string_value(*(*fields)[0]);
}

std::optional<TokenIssuanceResponse> expected_token(const Value& record) {
  if (auto token = expected_single_string(record, "deviceToken"))
    return TokenIssuanceResponse{std::move(*token)};
  return std::nullopt;
}

std::optional<ErrorCodeResponse> expected_error_code(const Value& record) {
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
  FUZZ_CHECK(error.find("string \"") == std::string_view::npos);  // a string value is never quoted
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

// The reader accepts exactly what the reference and the field rules accept, and reads the same.
template <typename Record>
void check_read(std::string_view text, const std::optional<Value>& reference,
                const tl::expected<Record, std::string>& read,
                std::optional<Record> (*expect)(const Value&)) {
  const auto expected = reference ? expect(*reference) : std::nullopt;
  if (!read) {
    check_error_text(text, read.error());
    FUZZ_CHECK(!expected);
    return;
  }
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
  Reference parser(text);
  const auto reference = parser.parse();
  const auto ping = read_ping_response(text);
  const auto error_code = read_error_code_response(text);
  const auto token = read_token_issuance_response(text);
  if (token) check_token_round_trip(*token);
  if (parser.too_deep) return 0;  // nested beyond what the reference follows: not judged
  check_read(text, reference, ping, expected_ping);
  check_read(text, reference, error_code, expected_error_code);
  check_read(text, reference, token, expected_token);
  return 0;
}

#include "service/models.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <span>
#include <utility>
#include <variant>

#include "runtime/utf8.h"
#include "service/strings.h"

namespace tolvin {

// ---- Writing ----

namespace {

std::string dump(const nlohmann::ordered_json& object) {
  // Compact, no escaping beyond what JSON requires. Writing cannot fail, so ill-formed UTF-8
  // (which a std::string may hold) becomes U+FFFD instead of an exception.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

UserActivityPingPayload UserActivityPingPayload::for_credential(TokenKind kind, std::string_view token) {
  UserActivityPingPayload payload;
  (kind == TokenKind::Device ? payload.device_token : payload.data_protected_user_id) = std::string(token);
  return payload;
}

std::string to_json(const UserActivityPingPayload& payload) {
  auto object = nlohmann::ordered_json::object();
  if (payload.data_protected_user_id) object["dataProtectedUserId"] = *payload.data_protected_user_id;
  if (payload.device_token) object["deviceToken"] = *payload.device_token;
  return dump(object);
}

std::string to_json(const EnrollRequest& request) {
  return dump({{"enrollmentKey", request.enrollment_key},
               {"userEmail", request.user_email},
               {"deviceId", request.device_id}});
}

std::string to_json(const LegacyTokenExchangeRequest& request) {
  return dump({{"dataProtectedUserId", request.data_protected_user_id}, {"deviceId", request.device_id}});
}

// ---- Reading ----

namespace {

enum class FieldType : std::uint8_t { String, OptionalString, Int32, Boolean, VenueList };

// What a field that the reply leaves out becomes.
enum class WhenMissing : std::uint8_t {
  Error,
  NoneInObjectForm,  // none when the key is missing; the array form must still give the value
  EmptyList,         // also when the array form ends before it
};

struct FieldRule {
  std::string_view key;
  FieldType type;
  WhenMissing when_missing;
};

struct RecordRules {
  std::string_view name;
  std::span<const FieldRule> fields;  // in declaration order
};

constexpr std::size_t kMaxFields = 3;

constexpr FieldRule kPingResponseFields[] = {
    {"mobileBackgroundTaskExecutionTime", FieldType::OptionalString, WhenMissing::NoneInObjectForm},
    {"venueStatuses", FieldType::VenueList, WhenMissing::EmptyList},
};
constexpr FieldRule kVenueStatusFields[] = {
    {"venueId", FieldType::Int32, WhenMissing::Error},
    {"venueName", FieldType::String, WhenMissing::Error},
    {"isOnSite", FieldType::Boolean, WhenMissing::Error},
};
constexpr FieldRule kTokenIssuanceResponseFields[] = {{"deviceToken", FieldType::String, WhenMissing::Error}};
constexpr FieldRule kErrorCodeResponseFields[] = {{"error", FieldType::String, WhenMissing::Error}};

constexpr RecordRules kPingResponse{"PingResponse", kPingResponseFields};
constexpr RecordRules kVenueStatus{"VenueStatus", kVenueStatusFields};
constexpr RecordRules kTokenIssuanceResponse{"TokenIssuanceResponse", kTokenIssuanceResponseFields};
constexpr RecordRules kErrorCodeResponse{"ErrorCodeResponse", kErrorCodeResponseFields};

// A field's value once read; monostate stands for none (null or missing).
using FieldValue = std::variant<std::monostate, std::string, std::int32_t, bool, std::vector<VenueStatus>>;
using FieldValues = std::array<FieldValue, kMaxFields>;

struct Integer {
  std::string text;
  std::optional<std::int32_t> value;  // none when out of the 32-bit range
};
struct Float {
  std::string text;
};
using Scalar = std::variant<std::nullptr_t, bool, Integer, Float, std::string>;

template <typename T>
Integer make_integer(T number) {
  Integer integer{fmt::format("{}", number), std::nullopt};
  if (std::in_range<std::int32_t>(number)) integer.value = static_cast<std::int32_t>(number);
  return integer;
}

// Code points of well-formed UTF-8 (the JSON reader hands out nothing else).
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

std::string describe(const Scalar& scalar) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool value) const { return fmt::format("boolean `{}`", value); }
    std::string operator()(const Integer& value) const { return fmt::format("integer `{}`", value.text); }
    std::string operator()(const Float& value) const {
      return fmt::format("floating point `{}`", value.text);
    }
    // A reply's strings may be secrets (a token under an unexpected key): only their size shows.
    std::string operator()(const std::string& value) const {
      const auto characters = utf8_length(value);
      return fmt::format("string of {} character{}", characters, characters == 1 ? "" : "s");
    }
  };
  return std::visit(Describe{}, scalar);
}

std::string_view describe_expected(FieldType type) {
  switch (type) {
    case FieldType::String:
      return "a string";
    case FieldType::OptionalString:
      return "a string or null";
    case FieldType::Int32:
      return "a 32-bit signed integer";
    case FieldType::Boolean:
      return "a boolean";
    case FieldType::VenueList:
      return "an array";
  }
  return "";
}

std::string struct_name(const RecordRules& record) {
  return fmt::format("struct {}", record.name);
}

std::string struct_size(const RecordRules& record) {
  const auto count = record.fields.size();
  return fmt::format("struct {} with {} element{}", record.name, count, count == 1 ? "" : "s");
}

// A record being read, in object form (keys) or array form (field values in declaration order).
struct RecordFrame {
  const RecordRules* rules = nullptr;
  bool array_form = false;
  std::size_t next_element = 0;         // array form: the field that the next element fills
  std::optional<std::size_t> target{};  // the field that the current value fills; none: skip the value
  std::array<bool, kMaxFields> seen{};
  FieldValues values{};
};

// The `venueStatuses` array being read.
struct ListFrame {
  std::vector<VenueStatus> entries;
};

using Frame = std::variant<RecordFrame, ListFrame>;

// A token that JSON's grammar allows but the JSON reader refuses: a number beyond the range of a
// double, or a string with an escaped code unit that is half of a surrogate pair. Where such a
// value is skipped, the reader is handed a stand-in: one token of the same kind in exactly the same
// bytes, so that no token begins or ends elsewhere and places in the text stay true. Where a field
// takes it, the reader sees the text and refuses it as before.
struct LenientStretch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool is_key = false;                  // a key is never a field's key: it always gets the stand-in
  std::optional<bool> stand_in_served;  // decided when the reader reaches its first byte
};

struct LenientText {
  std::string stand_in;  // the text with every stretch replaced
  std::vector<LenientStretch> stretches;
  std::optional<std::size_t> fault;  // where the text first breaks JSON's grammar
};

bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (error != std::errc{} || end != text.data() + at + 4) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool beyond_double(std::string_view number) {
  double value = 0;
  // Out of range either way; an underflow read as zero by the reader is harmless to replace too.
  return std::from_chars(number.data(), number.data() + number.size(), value).ec ==
         std::errc::result_out_of_range;
}

// One pass over the whole text by JSON's grammar (RFC 8259, UTF-8), token by token, which finds
// the lenient stretches. A stand-in is only ever placed for a whole token that this pass read at
// a place where the grammar allows a value, before the text's first fault: a stretch found by a
// looser scan could glue a stand-in onto the text around it and turn broken text into JSON.
class GrammarScan {
 public:
  explicit GrammarScan(std::string_view text) : text_(text), lenient_{std::string(text), {}, std::nullopt} {}

  LenientText run() && {
    if (!scan()) lenient_.fault = std::min(at_, text_.size());
    return std::move(lenient_);
  }

 private:
  enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, End };

  bool more() const { return at_ < text_.size(); }
  bool digit_at(std::size_t at) const { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; }
  void skip_digits() {
    while (digit_at(at_)) ++at_;
  }

  bool scan() {
    auto expect = Expect::Value;
    std::vector<char> open;  // the opening bracket of every array and object around the place
    const auto after_value = [&] { expect = open.empty() ? Expect::End : Expect::CommaOrClose; };
    const auto close = [&] {
      ++at_;
      open.pop_back();
      after_value();
    };
    for (;;) {
      while (more() && is_json_whitespace(text_[at_])) ++at_;
      if (!more()) return expect == Expect::End;
      const char c = text_[at_];
      switch (expect) {
        case Expect::End:
          return false;
        case Expect::Colon:
          if (c != ':') return false;
          ++at_;
          expect = Expect::Value;
          break;
        case Expect::CommaOrClose:
          if (c == ',') {
            ++at_;
            expect = open.back() == '{' ? Expect::Key : Expect::Value;
          } else if (c == (open.back() == '{' ? '}' : ']')) {
            close();
          } else {
            return false;
          }
          break;
        case Expect::KeyOrClose:
        case Expect::Key:
          if (expect == Expect::KeyOrClose && c == '}') {
            close();
          } else if (c == '"' && string_token(true)) {
            expect = Expect::Colon;
          } else {
            return false;
          }
          break;
        case Expect::ValueOrClose:
        case Expect::Value:
          if (expect == Expect::ValueOrClose && c == ']') {
            close();
          } else if (c == '{' || c == '[') {
            open.push_back(c);
            ++at_;
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          } else if (scalar_token(c)) {
            after_value();
          } else {
            return false;
          }
          break;
      }
    }
  }

  bool scalar_token(char first) {
    const auto literal = [this](std::string_view word) {
      if (text_.substr(at_, word.size()) != word) return false;
      at_ += word.size();
      return true;
    };
    switch (first) {
      case '"':
        return string_token(false);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number_token();
    }
  }

  bool number_token() {
    const auto begin = at_;
    if (text_[at_] == '-') ++at_;
    if (!digit_at(at_)) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      skip_digits();
    }
    if (more() && text_[at_] == '.') {
      ++at_;
      if (!digit_at(at_)) return false;
      skip_digits();
    }
    if (more() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (more() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digit_at(at_)) return false;
      skip_digits();
    }
    const auto length = at_ - begin;
    // A number of fewer than three characters is never beyond a double.
    if (length >= 3 && beyond_double(text_.substr(begin, length))) {
      // "0." and zeros: a number that the reader takes, in the same bytes.
      lenient_.stand_in.replace(begin, length, length, '0');
      lenient_.stand_in[begin + 1] = '.';
      lenient_.stretches.push_back({begin, at_, false, std::nullopt});
    }
    return true;
  }

  // Text of a string up to its next quote, backslash or control character: well-formed UTF-8 (a
  // sequence cut short by one of those is ill-formed too, since none of them continues one).
  bool plain_text() {
    const auto begin = at_;
    while (more() && text_[at_] != '"' && text_[at_] != '\\' &&
           static_cast<unsigned char>(text_[at_]) >= 0x20)
      ++at_;
    return utf8::is_valid(text_.substr(begin, at_ - begin));
  }

  // The string token at its opening quote; every unpaired surrogate escape in it gets the escape
  // of U+FFFD in the stand-in.
  bool string_token(bool is_key) {
    const auto begin = at_++;
    constexpr auto kNone = std::string_view::npos;
    std::size_t pending_high = kNone;  // where a high surrogate escape began that ended right here
    bool unpaired = false;
    const auto replace_unpaired = [&](std::size_t escape) {
      lenient_.stand_in.replace(escape, 6, "\\ufffd");
      unpaired = true;
    };
    const auto settle_pending = [&] {
      if (pending_high != kNone) replace_unpaired(pending_high);
      pending_high = kNone;
    };
    while (more()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        settle_pending();
        ++at_;
        if (unpaired) lenient_.stretches.push_back({begin, at_, is_key, std::nullopt});
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        settle_pending();
        if (!plain_text()) return false;
        continue;
      }
      if (at_ + 1 == text_.size()) return false;
      const char escape = text_[at_ + 1];
      if (escape != 'u') {
        if (std::string_view(R"("\/bfnrt)").find(escape) == std::string_view::npos) return false;
        settle_pending();
        at_ += 2;
        continue;
      }
      const auto unit = hex4(text_, at_ + 2);
      if (!unit) return false;
      if (pending_high != kNone && is_low_surrogate(*unit)) {
        pending_high = kNone;
      } else {
        settle_pending();
        if (is_high_surrogate(*unit)) {
          pending_high = at_;
        } else if (is_low_surrogate(*unit)) {
          replace_unpaired(at_);
        }
      }
      at_ += 6;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  LenientText lenient_;
};

// What the JSON parser reads: the text, or a stand-in where a lenient stretch falls in a skipped
// value. It also counts the bytes handed out, so that an event can be placed at a line and column.
class ReaderSource {
 public:
  ReaderSource(std::string_view text, std::function<bool()> value_is_skipped)
      : text_(text), lenient_(GrammarScan(text).run()), value_is_skipped_(std::move(value_is_skipped)) {}

  char at(std::size_t offset) {
    auto& stretches = lenient_.stretches;
    while (cursor_ < stretches.size() && stretches[cursor_].end <= offset) ++cursor_;
    if (cursor_ == stretches.size() || offset < stretches[cursor_].begin) return text_[offset];
    auto& stretch = stretches[cursor_];
    // The parser has reported everything before this value, so the reader knows its place.
    if (!stretch.stand_in_served) stretch.stand_in_served = stretch.is_key || value_is_skipped_();
    return *stretch.stand_in_served ? lenient_.stand_in[offset] : text_[offset];
  }

  // Where the text first breaks JSON's grammar, if it does.
  std::optional<std::size_t> fault() const { return lenient_.fault; }

  std::size_t consumed = 0;

 private:
  std::string_view text_;
  LenientText lenient_;
  std::function<bool()> value_is_skipped_;
  std::size_t cursor_ = 0;
};

class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator(std::size_t offset, ReaderSource* source) : offset_(offset), source_(source) {}

  char operator*() const { return source_->at(offset_); }
  SourceIterator& operator++() {
    ++offset_;
    source_->consumed = offset_;
    return *this;
  }
  SourceIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SourceIterator& other) const { return offset_ == other.offset_; }

 private:
  std::size_t offset_;
  ReaderSource* source_;
};

// Turns the parser's events into one record of the given kind; the first fault ends the read.
class RecordReader {
 public:
  RecordReader(std::string_view text, const RecordRules& root)
      : text_(text), root_(root), source_(text, [this] { return value_is_skipped(); }) {}

  tl::expected<FieldValues, std::string> read() {
    // Only whitespace may stand before the value; the JSON reader would pass over a byte-order mark.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      return tl::unexpected("syntax error while parsing value - invalid literal" + where(1));
    }
    const SourceIterator begin(0, &source_);
    const SourceIterator end(text_.size(), &source_);
    if (!nlohmann::json::sax_parse(begin, end, this)) return tl::unexpected(std::move(error_));
    // The parser takes a NUL byte for the end of the input, so what follows one was never read;
    // a NUL is no whitespace either way.
    if (const auto nul = text_.find('\0'); nul != std::string_view::npos) {
      return tl::unexpected("trailing characters" + where(nul + 1));
    }
    // The JSON reader refuses every text that breaks the grammar by itself; this holds the line
    // should it ever take one that does not.
    if (const auto fault = source_.fault()) {
      return tl::unexpected("syntax error: not a JSON text" + where(std::min(*fault + 1, text_.size())));
    }
    return std::move(*result_);
  }

  // ---- SAX events ----

  bool null() { return on_scalar(nullptr); }
  bool boolean(bool value) { return on_scalar(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return on_number(make_integer(value)); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return on_number(make_integer(value)); }
  bool number_float(nlohmann::json::number_float_t, const std::string& text) {
    return on_number(Float{text});
  }
  bool string(std::string& value) { return on_scalar(std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return on_open(false); }
  bool start_array(std::size_t) { return on_open(true); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    // Outside skipped values, the only objects open are records.
    auto& record = std::get<RecordFrame>(frames_.back());
    record.target.reset();
    for (std::size_t i = 0; i < record.rules->fields.size(); ++i) {
      if (record.rules->fields[i].key != name) continue;
      if (record.seen[i]) return fail(fmt::format("duplicate field `{}`", name));
      record.seen[i] = true;
      record.target = i;
    }
    return true;
  }

  bool end_object() { return on_close(); }
  bool end_array() { return on_close(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = result_ ? std::string("trailing characters") : reader_message(ex.what(), last_token);
    error_ += where(std::min(position, text_.size()));
    return false;
  }

 private:
  // What the value that begins now must be.
  struct Expectation {
    const RecordRules* record = nullptr;  // a record of this kind
    const FieldRule* field = nullptr;     // or the value of this field
    bool skip() const { return record == nullptr && field == nullptr; }
  };

  // The parser's own description without its position prefix and without the text it last read
  // (which may be part of a token).
  static std::string reader_message(std::string_view what, const std::string& last_token) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: " or only its first part.
    if (what.starts_with('[')) what.remove_prefix(std::min(what.find("] ") + 2, what.size()));
    const auto prefix_end = what.starts_with("parse error") ? what.find(": ") : std::string_view::npos;
    std::string message(prefix_end == std::string_view::npos ? what : what.substr(prefix_end + 2));
    const auto last_read = "; last read: '" + last_token + "'";
    if (const auto at = message.find(last_read); at != std::string::npos) message.erase(at, last_read.size());
    return message;
  }

  std::string where(std::size_t offset) const {
    const auto before = text_.substr(0, offset);
    const auto line = std::ranges::count(before, '\n') + 1;
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    return fmt::format(" at line {} column {}", line, column);
  }

  bool fail(std::string message) {
    // The parser reads one byte past a number to find its end.
    const auto offset = source_.consumed - (after_number_lookahead_ ? 1 : 0);
    error_ = std::move(message) + where(offset);
    return false;
  }

  bool fail_type(std::string_view unexpected, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
  }

  // Whether the value that begins next is skipped: inside a skipped value, or under a key that is
  // no field of the record.
  bool value_is_skipped() const {
    if (skip_depth_ > 0) return true;
    if (frames_.empty()) return false;
    const auto* record = std::get_if<RecordFrame>(&frames_.back());
    return record != nullptr && !record->array_form && !record->target;
  }

  std::optional<Expectation> expect_value() {
    if (frames_.empty()) return Expectation{.record = &root_};
    if (std::holds_alternative<ListFrame>(frames_.back())) return Expectation{.record = &kVenueStatus};
    auto& record = std::get<RecordFrame>(frames_.back());
    if (record.array_form) {
      if (record.next_element == record.rules->fields.size()) {
        fail(fmt::format("too many elements, expected {}", struct_size(*record.rules)));
        return std::nullopt;
      }
      record.seen[record.next_element] = true;
      record.target = record.next_element++;
    }
    if (!record.target) return Expectation{};
    return Expectation{.field = &record.rules->fields[*record.target]};
  }

  void store(FieldValue value) {
    auto& record = std::get<RecordFrame>(frames_.back());
    record.values[*record.target] = std::move(value);
  }

  bool on_number(Scalar number) {
    const auto consumed = source_.consumed;
    after_number_lookahead_ = consumed > 0 && (text_[consumed - 1] < '0' || text_[consumed - 1] > '9');
    const bool ok = on_scalar(std::move(number));
    after_number_lookahead_ = false;
    return ok;
  }

  bool on_scalar(Scalar scalar) {
    if (skip_depth_ > 0) return true;
    const auto expectation = expect_value();
    if (!expectation) return false;
    if (expectation->skip()) return true;
    if (expectation->record) return fail_type(describe(scalar), struct_name(*expectation->record));
    const auto type = expectation->field->type;
    const auto refuse = [&] { return fail_type(describe(scalar), describe_expected(type)); };
    switch (type) {
      case FieldType::OptionalString:
        if (std::holds_alternative<std::nullptr_t>(scalar)) return true;  // stays none
        [[fallthrough]];
      case FieldType::String:
        if (auto* text = std::get_if<std::string>(&scalar)) {
          store(std::move(*text));
          return true;
        }
        return refuse();
      case FieldType::Int32:
        if (auto* integer = std::get_if<Integer>(&scalar)) {
          if (!integer->value) {
            return fail(fmt::format("invalid value: integer `{}`, expected {}", integer->text,
                                    describe_expected(type)));
          }
          store(*integer->value);
          return true;
        }
        return refuse();
      case FieldType::Boolean:
        if (auto* flag = std::get_if<bool>(&scalar)) {
          store(*flag);
          return true;
        }
        return refuse();
      case FieldType::VenueList:
        return refuse();
    }
    return refuse();
  }

  bool on_open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const auto expectation = expect_value();
    if (!expectation) return false;
    if (expectation->skip()) {
      skip_depth_ = 1;
    } else if (expectation->record) {
      frames_.emplace_back(RecordFrame{.rules = expectation->record, .array_form = array});
    } else if (expectation->field->type == FieldType::VenueList && array) {
      frames_.emplace_back(ListFrame{});
    } else {
      return fail_type(array ? "array" : "object", describe_expected(expectation->field->type));
    }
    return true;
  }

  bool on_close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (auto* list = std::get_if<ListFrame>(&frames_.back())) {
      auto entries = std::move(list->entries);
      frames_.pop_back();
      store(std::move(entries));
      return true;
    }
    auto record = std::move(std::get<RecordFrame>(frames_.back()));
    frames_.pop_back();
    if (!settle_missing_fields(record)) return false;
    if (frames_.empty()) {
      result_ = std::move(record.values);
      return true;
    }
    // Only venue statuses are nested records; each goes into the list that holds it.
    auto& values = record.values;
    std::get<ListFrame>(frames_.back())
        .entries.push_back(VenueStatus{std::get<std::int32_t>(values[0]),
                                       std::move(std::get<std::string>(values[1])),
                                       std::get<bool>(values[2])});
    return true;
  }

  bool settle_missing_fields(RecordFrame& record) {
    for (std::size_t i = 0; i < record.rules->fields.size(); ++i) {
      if (record.seen[i]) continue;
      const auto& field = record.rules->fields[i];
      if (field.when_missing == WhenMissing::EmptyList) {
        record.values[i] = std::vector<VenueStatus>{};
      } else if (record.array_form) {
        return fail(
            fmt::format("invalid length {}, expected {}", record.next_element, struct_size(*record.rules)));
      } else if (field.when_missing == WhenMissing::Error) {
        return fail(fmt::format("missing field `{}`", field.key));
      }
    }
    return true;
  }

  std::string_view text_;
  const RecordRules& root_;
  ReaderSource source_;
  bool after_number_lookahead_ = false;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // nesting depth inside a value that is skipped
  std::optional<FieldValues> result_;
  std::string error_;
};

tl::expected<FieldValues, std::string> read_record(std::string_view text, const RecordRules& rules) {
  return RecordReader(text, rules).read();
}

std::string take_string(FieldValue& value) {
  return std::move(std::get<std::string>(value));
}

}  // namespace

tl::expected<PingResponse, std::string> read_ping_response(std::string_view text) {
  return read_record(text, kPingResponse).map([](FieldValues values) {
    PingResponse response;
    if (auto* time = std::get_if<std::string>(&values[0]))
      response.mobile_background_task_execution_time = std::move(*time);
    response.venue_statuses = std::move(std::get<std::vector<VenueStatus>>(values[1]));
    return response;
  });
}

tl::expected<TokenIssuanceResponse, std::string> read_token_issuance_response(std::string_view text) {
  return read_record(text, kTokenIssuanceResponse).map([](FieldValues values) {
    return TokenIssuanceResponse{take_string(values[0])};
  });
}

tl::expected<ErrorCodeResponse, std::string> read_error_code_response(std::string_view text) {
  return read_record(text, kErrorCodeResponse).map([](FieldValues values) {
    return ErrorCodeResponse{take_string(values[0])};
  });
}

// ---- Application state ----

TrayView AppState::to_tray_view() const {
  const auto status_text = [this]() -> std::string {
    if (auth == AuthUiState::Enrolling) return "Status: Setting up...";
    if (auth == AuthUiState::WaitingForInitialization) return "Status: Waiting for setup";
    if (!initialized) return "Status: Checking...";
    if (auth == AuthUiState::SignedOut) return "Status: Not signed in";
    if (!has_successful_ping) return "Status: Checking...";
    if (venues.empty()) return "Not yet detected on-site today";
    return status_on_site_at(std::vector<std::string_view>(venues.begin(), venues.end()));
  };
  return TrayView{status_text(), auth == AuthUiState::SignedIn};
}

// ---- Debug forms ----

std::string_view debug_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Device:
      return "Device";
    case TokenKind::Legacy:
      return "Legacy";
  }
  return "";
}

std::string_view debug_name(AuthUiState state) {
  switch (state) {
    case AuthUiState::SignedOut:
      return "SignedOut";
    case AuthUiState::SignedIn:
      return "SignedIn";
    case AuthUiState::Enrolling:
      return "Enrolling";
    case AuthUiState::WaitingForInitialization:
      return "WaitingForInitialization";
  }
  return "";
}

std::string debug_string(const VenueStatus& venue) {
  return fmt::format("VenueStatus {{ venueId: {}, venueName: {}, isOnSite: {} }}", venue.venue_id,
                     debug_quote(venue.venue_name), venue.is_on_site);
}

std::string debug_string(const std::vector<VenueStatus>& venues) {
  std::string text = "[";
  for (const auto& venue : venues) {
    if (&venue != &venues.front()) text += ", ";
    text += debug_string(venue);
  }
  return text + "]";
}

std::string debug_string(const TrayView& view) {
  return fmt::format("TrayView {{ status_text: {}, authenticated: {} }}", debug_quote(view.status_text),
                     view.authenticated);
}

}  // namespace tolvin

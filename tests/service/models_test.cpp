/*
 * Tests how the service's request records are written to JSON and how its three reply readers
 * parse text. Requests go through to_json and are compared as exact strings. Replies go through
 * read_ping_response, read_token_issuance_response and read_error_code_response. The outcome
 * helper turns each tl::expected result into one "ok: …" or "error: …" line, so every case is a
 * text paired with one expected line. The cases cover key order, escaping, required, duplicate and
 * mistyped fields, the positional array form, unknown keys skipped at any depth, number and
 * surrogate limits, leading and trailing text, and reported positions.
 */
#include "service/models.h"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

// Output is compact, with no spaces, and keys come in a fixed order. A UserActivityPingPayload
// writes only the credential fields it holds: for_credential(Device, …) gives deviceToken alone,
// an empty payload gives "{}", and a payload with both fields puts dataProtectedUserId first. An
// empty token is still written as "" rather than left out.
TEST(Requests, AreWrittenCompactInKeyOrder) {
  struct Case {
    std::string json;
    std::string_view expected;
  };
  // for_credential fills a single field, so a payload that carries both credentials is assembled
  // by hand.
  UserActivityPingPayload both;
  both.data_protected_user_id = "legacy";
  both.device_token = "device";
  const Case cases[] = {
      {to_json(UserActivityPingPayload::for_credential(TokenKind::Device, "tok")),
       R"({"deviceToken":"tok"})"},
      {to_json(UserActivityPingPayload::for_credential(TokenKind::Legacy, "tok")),
       R"({"dataProtectedUserId":"tok"})"},
      {to_json(UserActivityPingPayload::for_credential(TokenKind::Device, "")), R"({"deviceToken":""})"},
      {to_json(UserActivityPingPayload{}), "{}"},
      {to_json(both), R"({"dataProtectedUserId":"legacy","deviceToken":"device"})"},
      {to_json(EnrollRequest{"key", "a@b.example", "did_1"}),
       R"({"enrollmentKey":"key","userEmail":"a@b.example","deviceId":"did_1"})"},
      {to_json(LegacyTokenExchangeRequest{"legacy", "did_1"}),
       R"({"dataProtectedUserId":"legacy","deviceId":"did_1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(Requests, EscapeOnlyWhatJsonRequires) {
  const std::string odd = "q\"b\\s/d\x7f|\b\t\n\f\r|\x01\x1f\x1b|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(to_json(LegacyTokenExchangeRequest{odd, std::string("a\0b", 3)}),
            "{\"dataProtectedUserId\":\"q\\\"b\\\\s/d\x7f|\\b\\t\\n\\f\\r|\\u0001\\u001f\\u001b|"
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"deviceId\":\"a\\u0000b\"}");
  // A std::string may hold ill-formed UTF-8; writing still succeeds.
  EXPECT_EQ(to_json(UserActivityPingPayload::for_credential(TokenKind::Device, "a\xff")),
            "{\"deviceToken\":\"a\xef\xbf\xbd\"}");
}

// Collapses a reader's result into one comparable line: "ok: " plus what describe makes of the
// record, or "error: " plus the error text. Success and failure cases can then share one string
// column.
template <typename Record, typename Describe>
std::string outcome(const tl::expected<Record, std::string>& read, Describe describe) {
  return read ? "ok: " + describe(*read) : "error: " + read.error();
}

// A PingResponse is shown as its execution time, or "none" when that optional is empty, followed
// by the venue list in debug form. For example "{}" gives "ok: none []".
std::string ping_outcome(std::string_view text) {
  return outcome(read_ping_response(text), [](const PingResponse& response) {
    return fmt::format("{} {}", response.mobile_background_task_execution_time.value_or("none"),
                       debug_string(response.venue_statuses));
  });
}

struct ReadCase {
  std::string_view text;
  std::string_view outcome;
};

// Numbers far outside a double's range (1e400, -1E+999, a 400-digit integer, -0.5e-400) sit only
// under keys that are not fields, nested inside arrays and objects. The table below expects this
// text to read as an empty response.
const std::string kHugeNumbersUnderUnknownKeys =
    R"({"x":1e400,"y":[-1E+999,{"z":)" + std::string(400, '9') + R"(}],"w":-0.5e-400})";

// A missing venueStatuses reads as empty, but null or an object there is refused. The time field
// accepts a string or null and does not check the string's format ("not a time" passes). A venue
// may be an object with keys in any order and extra keys ignored (venueId2), or an array of
// exactly three values in field order. venueId must be an integer in [-2147483648, 2147483647];
// 1.0 and 1e2 are refused as floating point. Positions point at the offending token: in
// {"venueStatuses":null}, column 21 is the last character of null.
TEST(PingResponseReading, FollowsTheFieldRules) {
  const ReadCase cases[] = {
      {"{}", "ok: none []"},
      {" \r\n\t{ }\n ", "ok: none []"},
      {R"({"mobileBackgroundTaskExecutionTime":null})", "ok: none []"},
      {R"({"mobileBackgroundTaskExecutionTime":"not a time"})", "ok: not a time []"},
      {R"({"venueStatuses":[{"venueId":7,"venueName":"Dock \"A\"","isOnSite":true},[-2147483648,"B",false]],)"
       R"("mobileBackgroundTaskExecutionTime":"2024-05-01T10:00:00Z"})",
       R"(ok: 2024-05-01T10:00:00Z [VenueStatus { venueId: 7, venueName: "Dock \"A\"", isOnSite: true }, )"
       R"(VenueStatus { venueId: -2147483648, venueName: "B", isOnSite: false }])"},
      {R"({"venueStatuses":[{"isOnSite":true,"venueName":"A","venueId":2147483647,"venueId2":0}]})",
       R"(ok: none [VenueStatus { venueId: 2147483647, venueName: "A", isOnSite: true }])"},
      // Keys that are no fields are skipped with their values, however nested.
      {R"({"x":{"venueStatuses":5,"a":[1,{"b":[[null]]}]},"VenueStatuses":[{"q":1}],"y":[],"z":"s"})",
       "ok: none []"},
      {R"({"venueStatuses":null})", "error: invalid type: null, expected an array at line 1 column 21"},
      {R"({"venueStatuses":{}})", "error: invalid type: object, expected an array at line 1 column 18"},
      {R"({"mobileBackgroundTaskExecutionTime":null,"mobileBackgroundTaskExecutionTime":"x"})",
       "error: duplicate field `mobileBackgroundTaskExecutionTime` at line 1 column 77"},
      {R"({"mobileBackgroundTaskExecutionTime":1})",
       "error: invalid type: integer `1`, expected a string or null at line 1 column 38"},
      {R"({"venueStatuses":[{"venueName":"A"}]})", "error: missing field `venueId` at line 1 column 35"},
      {R"({"venueStatuses":[{"venueId":2147483648,"venueName":"A","isOnSite":true}]})",
       "error: invalid value: integer `2147483648`, expected a 32-bit signed integer at line 1 column 39"},
      {R"({"venueStatuses":[{"venueId":-2147483649}]})",
       "error: invalid value: integer `-2147483649`, expected a 32-bit signed integer at line 1 column 40"},
      {R"({"venueStatuses":[{"venueId":1.0}]})",
       "error: invalid type: floating point `1.0`, expected a 32-bit signed integer at line 1 column 32"},
      {R"({"venueStatuses":[{"venueId":1e2}]})",
       "error: invalid type: floating point `1e2`, expected a 32-bit signed integer at line 1 column 32"},
      {R"({"venueStatuses":[{"venueId":1,"venueName":null,"isOnSite":true}]})",
       "error: invalid type: null, expected a string at line 1 column 47"},
      {R"({"venueStatuses":[{"venueId":1,"venueName":"A","isOnSite":"yes"}]})",
       "error: invalid type: string of 3 characters, expected a boolean at line 1 column 63"},
      {R"({"venueStatuses":[5]})",
       "error: invalid type: integer `5`, expected struct VenueStatus at line 1 column 19"},
      {R"({"venueStatuses":[[1,"A"]]})",
       "error: invalid length 2, expected struct VenueStatus with 3 elements at line 1 column 25"},
      // Values under keys that are no fields are checked only for JSON's grammar.
      {kHugeNumbersUnderUnknownKeys, "ok: none []"},
      {R"({"x":"\ud800","y":["a\udc00\ud800\ud83d\ude00",{"\ud83d":"caf\ud83d"}],"z":"\ud83d\\"})",
       "ok: none []"},
      {R"({"mobileBackgroundTaskExecutionTime":"\ud83d\ude00!"})", "ok: \U0001F600! []"},
      // Inside fields the reader's own limits stay.
      {R"({"venueStatuses":[{"venueId":1e400}]})",
       "error: number overflow parsing '1e400' at line 1 column 34"},
      {R"({"venueStatuses":[[-1e999,"A",true]]})",
       "error: number overflow parsing '-1e999' at line 1 column 25"},
      {R"({"mobileBackgroundTaskExecutionTime":"\ud800x"})",
       "error: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed "
       "by "
       "U+DC00..U+DFFF at line 1 column 45"},
      {R"(["\ud800"])",
       "error: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed "
       "by "
       "U+DC00..U+DFFF at line 1 column 9"},
      // Only whitespace may stand before the value.
      {"\xEF\xBB\xBF{}", "error: syntax error while parsing value - invalid literal at line 1 column 1"},
      {"[null]", "ok: none []"},
      {R"(["t",[[1,"A",true]]])", R"(ok: t [VenueStatus { venueId: 1, venueName: "A", isOnSite: true }])"},
      {"[]", "error: invalid length 0, expected struct PingResponse with 2 elements at line 1 column 2"},
      {"[null,[],null]",
       "error: too many elements, expected struct PingResponse with 2 elements at line 1 column 13"},
      {"null", "error: invalid type: null, expected struct PingResponse at line 1 column 4"},
      {"{\n  \"venueStatuses\": [\n    {\"venueId\": 1}\n  ]\n}",
       "error: missing field `venueName` at line 3 column 18"},
      {"{} x", "error: trailing characters at line 1 column 4"},
      {"{}{}", "error: trailing characters at line 1 column 3"},
      // The parser stops at a NUL byte; what follows must not slip through.
      {std::string_view("{}\0{", 4), "error: trailing characters at line 1 column 3"},
      {std::string_view("{} \0", 4), "error: trailing characters at line 1 column 4"},
      {"",
       "error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
       "at line 1 column 0"},
      {R"({"venueStatuses":[})",
       "error: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 "
       "column 19"},
  };
  // Streaming c.text into the failure message names the input of any case that fails.
  for (const auto& c : cases) EXPECT_EQ(ping_outcome(c.text), c.outcome) << c.text;
}

// The token is wrapped in quotes so that an empty token shows as "" and stays visible in the
// expected line.
std::string token_outcome(std::string_view text) {
  return outcome(read_token_issuance_response(text),
                 [](const TokenIssuanceResponse& response) { return "\"" + response.device_token + "\""; });
}

std::string error_code_outcome(std::string_view text) {
  return outcome(read_error_code_response(text),
                 [](const ErrorCodeResponse& response) { return "\"" + response.error + "\""; });
}

TEST(TokenIssuanceResponseReading, FollowsTheFieldRules) {
  const ReadCase cases[] = {
      {R"({"deviceToken":"abc","expires":{"in":[1]}})", R"(ok: "abc")"},
      {R"({"deviceToken":""})", R"(ok: "")"},
      {R"(["abc"])", R"(ok: "abc")"},
      {R"({"DeviceToken":"abc"})", "error: missing field `deviceToken` at line 1 column 21"},
      {R"({"deviceToken":null})", "error: invalid type: null, expected a string at line 1 column 19"},
      {R"({"deviceToken":"a","deviceToken":"b"})",
       "error: duplicate field `deviceToken` at line 1 column 32"},
      // A string is described by its size: a bare token must not reach the log.
      {R"("dt_s\u00e9cret")",
       "error: invalid type: string of 9 characters, expected struct TokenIssuanceResponse at line 1 column "
       "16"},
      {R"({"deviceToken":"t","x":"\udbff","\udc00":-1e999})", R"(ok: "t")"},
      {R"({"deviceToken":"\udc00"})",
       "error: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
       "U+D800..U+DBFF at line 1 column 22"},
      {"[]",
       "error: invalid length 0, expected struct TokenIssuanceResponse with 1 element at line 1 column 2"},
      {R"(["a","b"])",
       "error: too many elements, expected struct TokenIssuanceResponse with 1 element at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_outcome(c.text), c.outcome) << c.text;
}

// The error gives only a position. Column 28 is the last character of secret-token, where the
// input ends inside the string.
TEST(TokenIssuanceResponseReading, SyntaxErrorsDoNotQuoteTheText) {
  EXPECT_EQ(
      token_outcome(R"({"deviceToken":"secret-token)"),
      "error: syntax error while parsing value - invalid string: missing closing quote at line 1 column 28");
}

// Only error is required. message is not a field, so even a broken surrogate inside it does not
// stop the read. A scalar top-level value is refused by its type.
TEST(ErrorCodeResponseReading, FollowsTheFieldRules) {
  const ReadCase cases[] = {
      {R"({"error":"device_revoked","message":"gone"})", R"(ok: "device_revoked")"},
      // A serialiser that cut a string inside an emoji.
      {R"({"error":"device_revoked","message":"caf\ud83d"})", R"(ok: "device_revoked")"},
      {R"(["user_inactive"])", R"(ok: "user_inactive")"},
      {"{}", "error: missing field `error` at line 1 column 2"},
      {"[]", "error: invalid length 0, expected struct ErrorCodeResponse with 1 element at line 1 column 2"},
      {"5", "error: invalid type: integer `5`, expected struct ErrorCodeResponse at line 1 column 1"},
      {"true ", "error: invalid type: boolean `true`, expected struct ErrorCodeResponse at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_outcome(c.text), c.outcome) << c.text;
}

// A number beyond a double under a key that is no field reads as a stand-in; a text in which such
// a number is glued onto the token before it is no JSON and stays refused, at the place where
// JSON's grammar breaks (where the token before it ends), by every reader alike.
TEST(ReplyReading, NumbersGluedOntoTheTokenBeforeThemAreRefused) {
  // These are the shared error prefixes; each case appends its own position. For {"a":1-1e999,…}
  // the position is column 12, the last character of the -1e999 that follows the 1 where a ',' or
  // '}' must come.
  const std::string after_value =
      "error: syntax error while parsing object - unexpected number literal; "
      "expected '}' at line ";
  const std::string after_dot =
      "error: syntax error while parsing value - invalid number; expected digit "
      "after '.' at line 1 column ";
  const std::string after_exponent =
      "error: syntax error while parsing value - invalid number; expected "
      "digit after exponent sign at line 1 column 9";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      // after a number, a sign, a fraction, a dot, an exponent's sign
      {R"({"a":1-1e999,"error":"device_revoked"})", after_value + "1 column 12"},
      {R"({"a":--1e999,"deviceToken":"tok"})",
       "error: syntax error while parsing value - invalid number; expected digit after '-' at line 1 column "
       "7"},
      {R"({"x":-0.9-90e999,"venueStatuses":[{"venueId":1,"venueName":"HQ","isOnSite":true}]})",
       after_value + "1 column 16"},
      {R"({"a":-0.9-90e999,"eror":"e"})", after_value + "1 column 16"},
      {R"({"a":1.-1e999,"error":"device_revoked"})", after_dot + "8"},
      {R"({"a":1e--1e999,"error":"device_revoked"})", after_exponent},
      {R"({"a":1E+-1e999,"deviceToken":"tok"})", after_exponent},
      // inside arrays and nested objects, and under a key of a venue that is no field
      {R"({"a":[0,1-1e999],"deviceToken":"tok"})",
       "error: syntax error while parsing array - unexpected number literal; expected ']' at line 1 column "
       "15"},
      {R"({"a":{"b":{"c":1.-1e999}},"error":"user_inactive"})", after_dot + "18"},
      {"{\"venueStatuses\":[{\"venueId\":1,\"venueName\":\"HQ\",\"isOnSite\":true,\n\"x\":2-1e999}],"
       "\"error\":\"device_revoked\",\"deviceToken\":\"tok\"}",
       after_value + "2 column 11"},
  };
  // Every text goes through all three readers, and each must give the identical refusal whichever
  // of its own fields the text holds.
  for (const auto& [text, refusal] : cases) {
    EXPECT_EQ(ping_outcome(text), refusal) << text;
    EXPECT_EQ(token_outcome(text), refusal) << text;
    EXPECT_EQ(error_code_outcome(text), refusal) << text;
  }
}

// The same numbers where the grammar allows them are skipped as before.
TEST(ReplyReading, NumbersBeyondADoubleInTheirOwnPlaceAreSkipped) {
  // The first text nests huge numbers in arrays and an object. The second puts spaces around the
  // number and ends with a newline. In both, every reader still finds its own field.
  for (const std::string_view text :
       {R"({"a":-1e999,"b":[1,-1e999,{"c":1.5e-999}],"error":"device_revoked","deviceToken":"tok"})",
        "{\"a\" : -1E+999 ,\"error\":\"device_revoked\",\"deviceToken\":\"tok\"}\n"}) {
    EXPECT_EQ(ping_outcome(text), "ok: none []") << text;
    EXPECT_EQ(token_outcome(text), R"(ok: "tok")") << text;
    EXPECT_EQ(error_code_outcome(text), R"(ok: "device_revoked")") << text;
  }
}

// VenueStatus is shown with its JSON key names, while TrayView uses status_text and authenticated.
// venueName is quoted with its quote, backslash and newline escaped. The enumerations format as
// their bare enumerator names.
TEST(DebugForms, ShowRecordsAndEnumerations) {
  EXPECT_EQ(debug_string(VenueStatus{-3, "a\"b\\c\nd", false}),
            R"(VenueStatus { venueId: -3, venueName: "a\"b\\c\nd", isOnSite: false })");
  EXPECT_EQ(debug_string(std::vector<VenueStatus>{}), "[]");
  EXPECT_EQ(debug_string(TrayView{"Status: Checking...", true}),
            R"(TrayView { status_text: "Status: Checking...", authenticated: true })");
  EXPECT_EQ(fmt::format("{} {}", TokenKind::Device, TokenKind::Legacy), "Device Legacy");
  EXPECT_EQ(fmt::format("{} {} {} {}", AuthUiState::SignedOut, AuthUiState::SignedIn, AuthUiState::Enrolling,
                        AuthUiState::WaitingForInitialization),
            "SignedOut SignedIn Enrolling WaitingForInitialization");
}

}  // namespace
}  // namespace tolvin

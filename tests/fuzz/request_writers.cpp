// Writes the three request records from fuzzed field values; every body must be compact JSON that
// reads back as an object with the record's keys, in order, and its values.
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "runtime/utf8.h"
#include "service/models.h"

namespace tolvin {
namespace {

using nlohmann::ordered_json;

struct Entry {
  std::string key;
  std::string value;
};

void check_body(const std::string& body, std::initializer_list<Entry> entries) {
  const auto parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.size() == entries.size());
  auto item = parsed.items().begin();
  for (const auto& entry : entries) {
    FUZZ_CHECK(item.key() == entry.key);
    FUZZ_CHECK(item.value().is_string());
    // Ill-formed UTF-8 is replaced; everything else is kept byte for byte.
    if (utf8::is_valid(entry.value)) FUZZ_CHECK(item.value().get<std::string>() == entry.value);
    ++item;
  }
  // Compact, and escaped no further than JSON requires: the body is the canonical form of itself.
  FUZZ_CHECK(parsed.dump() == body);
}

}  // namespace
}  // namespace tolvin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  FuzzedDataProvider input(data, size);
  const auto kind = input.ConsumeBool() ? TokenKind::Legacy : TokenKind::Device;
  const bool both_tokens = input.ConsumeBool();
  const auto first = input.ConsumeRandomLengthString();
  const auto second = input.ConsumeRandomLengthString();
  const auto third = input.ConsumeRandomLengthString();

  auto payload = UserActivityPingPayload::for_credential(kind, first);
  if (both_tokens) {
    (kind == TokenKind::Device ? payload.data_protected_user_id : payload.device_token) = second;
    check_body(to_json(payload), {{"dataProtectedUserId", kind == TokenKind::Device ? second : first},
                                  {"deviceToken", kind == TokenKind::Device ? first : second}});
  } else {
    check_body(to_json(payload),
               {{kind == TokenKind::Device ? "deviceToken" : "dataProtectedUserId", first}});
  }
  check_body(to_json(EnrollRequest{first, second, third}),
             {{"enrollmentKey", first}, {"userEmail", second}, {"deviceId", third}});
  check_body(to_json(LegacyTokenExchangeRequest{first, second}),
             {{"dataProtectedUserId", first}, {"deviceId", second}});
  return 0;
}

// Reads every input as the update endpoint's description for this build's version and platform.
// A description that is offered is newer than the running version, is no update for the version
// it offers itself, and its raw JSON is logged in a form that reads back as the same value. Every
// text that reaches a log line (an error, the offered fields, the raw JSON) is valid UTF-8 without
// control characters, so a reply cannot forge a line.
#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater.h"
#include "config/semver.h"
#include "fuzz/fuzz_check.h"
#include "runtime/utf8.h"

namespace {

constexpr std::string_view kCurrentVersion = "1.2.1";
constexpr std::string_view kTarget = "linux-x86_64";

bool fit_for_a_log_line(std::string_view text) {
  if (!tolvin::utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = read_update_description(body, kCurrentVersion, kTarget);
  if (!read) {
    FUZZ_CHECK(!read.error().message.empty() && fit_for_a_log_line(read.error().message));
    return 0;
  }
  if (!*read) return 0;
  const auto& update = **read;
  FUZZ_CHECK(update.current_version == kCurrentVersion && update.target == kTarget);
  const auto offered = parse_semver(update.version);
  FUZZ_CHECK(offered && std::is_gt(compare_precedence(*offered, *parse_semver(kCurrentVersion))));

  const auto offered_to_itself = read_update_description(body, update.version, kTarget);
  FUZZ_CHECK(offered_to_itself && !*offered_to_itself);

  FUZZ_CHECK(fit_for_a_log_line(update.version) && fit_for_a_log_line(update.download_url) &&
             fit_for_a_log_line(update.signature));
  const auto logged = update.raw_json.dump(-1, ' ', /*ensure_ascii=*/true);  // as the cycle logs it
  FUZZ_CHECK(fit_for_a_log_line(logged));
  FUZZ_CHECK(nlohmann::ordered_json::parse(logged, nullptr, /*allow_exceptions=*/false) == update.raw_json);
  return 0;
}

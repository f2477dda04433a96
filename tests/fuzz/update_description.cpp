// Reads every input as the update endpoint's description for this build's version and platform.
// A description that is offered is newer than the running version, is no update for the version
// it offers itself, and its raw JSON is logged in a form that reads back as the same value.
#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater.h"
#include "config/semver.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kCurrentVersion = "1.2.1";
constexpr std::string_view kTarget = "linux-x86_64";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = read_update_description(body, kCurrentVersion, kTarget);
  if (!read) {
    FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  if (!*read) return 0;
  const auto& update = **read;
  FUZZ_CHECK(update.current_version == kCurrentVersion && update.target == kTarget);
  const auto offered = parse_semver(update.version);
  FUZZ_CHECK(offered && std::is_gt(compare_precedence(*offered, *parse_semver(kCurrentVersion))));

  const auto offered_to_itself = read_update_description(body, update.version, kTarget);
  FUZZ_CHECK(offered_to_itself && !*offered_to_itself);

  const auto logged = update.raw_json.dump();
  FUZZ_CHECK(nlohmann::ordered_json::parse(logged, nullptr, /*allow_exceptions=*/false) == update.raw_json);
  return 0;
}

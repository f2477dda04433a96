// Decodes every input as a single-instance hand-over message. A message is either refused with a
// reason or decoded to a request that encodes back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin::platform;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto request = decode_launch_request(message);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  const auto encoded = encode_launch_request(*request);
  FUZZ_CHECK(encoded && *encoded == message);
  return 0;
}

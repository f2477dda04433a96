// Reads every input as an update's signature file, as given and base64-encoded (the form an
// update description carries), over a fixed release, and as the update public key. A signature
// only ever verifies for the file it was made for.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updater.h"
#include "fuzz/fuzz_check.h"

namespace tolvin {
namespace {

constexpr std::string_view kRelease = "new program";
// Base64 of a public-key file made by `minisign -G -W`; its secret key signed the seeds and was
// thrown away.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjE4QTMyQzE2RDdFODYyQwpSV1FzaG41dHdUS0s4YlQ0RzhrSXhF"
    "aE54QkczMXhzcnlOL0VucEI2MXJqQzFpZkQ3S1BUaWVyMQo=";

std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

void check_signature(std::string_view signature, const UpdatePublicKey& key) {
  const auto verified = verify_update_signature(kRelease, signature, key);
  if (!verified) {
    FUZZ_CHECK(verified.error().message.starts_with("signature verification failed: "));
    return;
  }
  FUZZ_CHECK(!verify_update_signature(std::string(kRelease) + "!", signature, key));
}

void check_public_key(std::string_view text) {
  const auto key = read_update_public_key(text);
  FUZZ_CHECK(key || !key.error().message.empty());
}

}  // namespace
}  // namespace tolvin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  static const auto key = *read_update_public_key(kPublicKey);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_signature(input, key);
  check_signature(to_base64(input), key);
  check_public_key(input);
  check_public_key(to_base64(input));
  return 0;
}

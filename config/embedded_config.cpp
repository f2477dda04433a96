/*
 * Produces the build-time configuration on each call: the product identity, the packaging
 * settings, and the JSON settings handed to the deep-link and updater extensions.
 */
#include "config/embedded_config.h"

#include <fmt/format.h>

#include "build_settings.h"

namespace tolvin {
namespace {

nlohmann::ordered_json deep_link_settings() {
  return {{"desktop", {{"schemes", {kUrlScheme}}}}};
}

nlohmann::ordered_json updater_settings() {
  return {
      {"_endpoints_note",
       "Overridden at runtime by updater using TOLVIN_AUTHORITY; kept here so the plugin initializes."},
      // A placeholder on the service's host: the update loop replaces it before every check.
      {"endpoints", {fmt::format("https://app.{}{}", build::kAuthority, kUpdateEndpointPath)}},
      {"pubkey", build::kUpdaterPubkey},
      {"windows", {{"installMode", "passive"}}},
  };
}

}  // namespace

EmbeddedConfig embedded_config() {
  EmbeddedConfig config;
  config.product_name = kProductName;
  config.identifier = kIdentifier;
  config.bundle.active = true;
  config.bundle.targets = "all";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  // emplace would keep an existing entry, but the map starts empty, so both names are added.
  config.extensions.emplace("deep-link", deep_link_settings());
  config.extensions.emplace("updater", updater_settings());
  return config;
}

}  // namespace tolvin

#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The application's identity and the settings it gives the shell and the shell's extensions,
// fixed when the program is built. Every setting not held here keeps the shell's default.
namespace tolvin {

inline constexpr std::string_view kProductName = "Tolvin Pellarine";
// Reverse-domain identifier; also the secret store's service name and the desktop entry's name.
inline constexpr std::string_view kIdentifier = "com.tolvin.pellarine";
// The URL scheme, stored without "://"; also the package information's short name.
inline constexpr std::string_view kUrlScheme = "tolvin-pellarine";
inline constexpr std::string_view kUpdateEndpointPath = "/pellarine-app/update";

struct BundleConfig {
  bool active = false;
  std::string targets;             // "all": every package format the shell can make
  std::vector<std::string> icons;  // relative to the configuration directory; packaging inputs only
};

// The application has no windows, no web content and no capability grants, so there are no
// window, security or front-end build settings to carry.
struct EmbeddedConfig {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // absent: the package information carries the version
  BundleConfig bundle;
  // Settings by extension name; only the extensions that take settings from here have an entry.
  std::map<std::string, nlohmann::ordered_json, std::less<>> extensions;
};

// A fresh copy of the configuration.
EmbeddedConfig embedded_config();

}  // namespace tolvin

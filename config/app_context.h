#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/embedded_config.h"
#include "config/icon_pixels.h"
#include "config/semver.h"

namespace tolvin {

struct PackageInfo {
  std::string display_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string_view short_name;
};

// Which of the shell's commands each window may invoke. The application has no windows and no web
// content, so the shell offers no invocable commands, keeps no permission manifests, and grants
// nothing.
struct AccessControlRecord {
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> allowed_commands_by_window;

  bool allows(std::string_view window, std::string_view command) const;
};

// Everything the shell needs, besides the builder, to build the application. There is no asset
// provider, application icon or configured tray icon: the application serves no web content and
// draws its tray icon itself.
struct AppContext {
  EmbeddedConfig config;
  RgbaImage default_window_icon;  // refers to the compiled-in pixels
  PackageInfo package_info;
  AccessControlRecord access_control;
};

// Materialises the compiled-in values; fails only when the version text is not a semantic
// version.
tl::expected<AppContext, std::string> build_app_context();

}  // namespace tolvin

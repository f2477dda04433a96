/*
 * Builds the application context from compiled-in values and answers per-window command lookups;
 * only an unparsable version text makes building fail.
 */
#include "config/app_context.h"

#include "build_settings.h"

namespace tolvin {

bool AccessControlRecord::allows(std::string_view window, std::string_view command) const {
  const auto granted = allowed_commands_by_window.find(window);
  // An unknown window is refused, as is any command missing from its set.
  return granted != allowed_commands_by_window.end() && granted->second.contains(command);
}

tl::expected<AppContext, std::string> build_app_context() {
  auto version = parse_semver(build::kVersion);
  if (!version) return tl::unexpected(version.error());
  AppContext context{
      .config = embedded_config(),
      .default_window_icon = window_icon(),
      .package_info = {},
      .access_control = {},
  };
  // Filled after the context exists so the display name can copy the product name already in it.
  context.package_info = {
      .display_name = context.config.product_name,
      .version = std::move(*version),
      .authors = {},
      .description = {},
      .short_name = kUrlScheme,
  };
  return context;
}

}  // namespace tolvin

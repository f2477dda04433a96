/*
 * Two shell extensions that read their own sections of the configuration's extensions map.
 * DeepLinkExtension stores the configured desktop schemes in initialise. In on_ready it emits, as
 * one JSON list, every launch argument that starts with one of those schemes followed by "://".
 * UpdaterExtension checks the endpoints and the public key and registers them as shared
 * UpdaterSettings. Each initialise fails with a ShellError naming its extension when the section
 * is missing or malformed.
 */
#include "platform/extensions.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvin {
namespace {

// The extension's entry of the configuration, or an error naming the extension.
ShellResult<const nlohmann::ordered_json*> settings_of(const AppContext& context, std::string_view name) {
  const auto entry = context.config.extensions.find(name);
  if (entry == context.config.extensions.end()) {
    return tl::unexpected(ShellError{fmt::format("{}: no settings in the configuration", name)});
  }
  return &entry->second;
}

// The list of strings at `pointer`, or none when it is missing or holds anything else.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& json, const char* pointer) {
  // The pointer walks nested keys, as in "/desktop/schemes"; contains is checked first because
  // at() throws for a path that is not there.
  const nlohmann::ordered_json::json_pointer at(pointer);
  if (!json.contains(at) || !json.at(at).is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& value : json.at(at)) {
    // A single non-string element rejects the whole list; it is not skipped.
    if (!value.is_string()) return std::nullopt;
    strings.push_back(value.get<std::string>());
  }
  return strings;
}

}  // namespace

DeepLinkExtension::DeepLinkExtension(std::vector<std::string> launch_arguments)
    : launch_arguments_(std::move(launch_arguments)) {}

ShellResult<void> DeepLinkExtension::initialise(AppHandle&, const AppContext& context) {
  auto settings = settings_of(context, "deep-link");
  if (!settings) return tl::unexpected(settings.error());
  auto schemes = string_list(**settings, "/desktop/schemes");
  if (!schemes) return tl::unexpected(ShellError{"deep-link: the desktop schemes are not a list of strings"});
  schemes_ = std::move(*schemes);
  return {};
}

void DeepLinkExtension::on_ready(AppHandle& app) {
  auto links = nlohmann::json::array();
  // The first argument is the program's path.
  for (std::size_t i = 1; i < launch_arguments_.size(); ++i) {
    const auto& argument = launch_arguments_[i];
    const bool is_link = std::ranges::any_of(
        schemes_, [&](const std::string& scheme) { return argument.starts_with(scheme + "://"); });
    if (is_link) links.push_back(argument);
  }
  // The replace handler swaps invalid UTF-8 for replacement characters instead of throwing; when
  // no argument matched, no event is emitted.
  if (!links.empty())
    app.emit(kDeepLinkEvent, links.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ShellResult<void> UpdaterExtension::initialise(AppHandle& app, const AppContext& context) {
  auto settings = settings_of(context, "updater");
  if (!settings) return tl::unexpected(settings.error());
  const auto& json = **settings;
  auto endpoints = string_list(json, "/endpoints");
  // An empty list fails here, while an empty list of deep-link schemes is accepted.
  if (!endpoints || endpoints->empty()) {
    return tl::unexpected(ShellError{"updater: the endpoints are not a non-empty list of strings"});
  }
  if (!json.contains("pubkey") || !json.at("pubkey").is_string()) {
    return tl::unexpected(ShellError{"updater: the public key is not a string"});
  }
  // The settings are registered only after both checks pass, so the update loop never sees a
  // partial configuration.
  app.manage(std::make_shared<UpdaterSettings>(
      UpdaterSettings{std::move(*endpoints), json.at("pubkey").get<std::string>()}));
  return {};
}

}  // namespace tolvin

#include "app/lib.h"

#include <pthread.h>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/link_url.h"
#include "app/tray.h"
#include "app/updater.h"
#include "build_settings.h"
#include "config/app_context.h"
#include "enrollment/enrollment.h"
#include "ping/device_scan_loop.h"
#include "ping/ping_scheduler.h"
#include "platform/log_backend.h"
#include "platform/machine_id.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/utf8.h"
#include "service/http_client.h"
#include "service/strings.h"
#include "service/token_store.h"
#include "shell/extensions.h"

namespace tolvin {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// A later launch's argument that starts with this is a delivered link.
constexpr std::string_view kLinkPrefix = "tolvin-pellarine://";
static_assert(kLinkPrefix.starts_with(kUrlScheme) && kLinkPrefix.substr(kUrlScheme.size()) == "://");

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
AppContext create_app_context() {
  struct Job {
    tl::expected<AppContext, std::string> context = tl::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(argument)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    stop_program(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_join(thread, nullptr);
  if (!job.context) {
    stop_program(
        fmt::format("the generated application context failed during creation: {}", job.context.error()));
  }
  return std::move(*job.context);
}

// Shared state that the program always registers before it is looked up; its absence is a fault
// of the assembly.
template <class T>
std::shared_ptr<T> registered(const AppHandle& app, std::string_view name) {
  auto value = app.try_state<T>();
  if (!value) stop(fmt::format("{} is not registered", name));
  return value;
}

// The application's shared state as the ping engine and enrollment reach it, over the shell's
// handle. Whoever holds one keeps the application alive.
class ShellContext final : public AcquisitionContext, public ping_scheduler::StartContext {
 public:
  explicit ShellContext(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  tl::expected<std::string, std::string> machine_id() override { return tolvin::machine_id(); }
  CredentialStore credentials() override {
    return *registered<CredentialStore>(*app_, "the credential store");
  }
  InstallValueHolder& install_values() override {
    return *registered<InstallValueHolder>(*app_, "the install value holder");
  }
  std::shared_ptr<PingScheduler> scheduler() override { return SCHEDULER.get(); }
  std::shared_ptr<TokenIssuanceClient> make_token_issuer() override { return wiring().token_issuer(); }

  std::shared_ptr<PingClient> make_ping_client() override { return wiring().ping_client(); }
  void show_notification(std::string_view title, std::string_view body) override {
    (void)app_->show_notification(title, body);
  }
  void start_renderer(Watch<AppState>::Receiver states) override {
    wiring().start_renderer(std::move(states));
  }

 private:
  const BackgroundWiring& wiring() const {
    return *registered<BackgroundWiring>(*app_, "the background wiring");
  }

  std::shared_ptr<AppHandle> app_;
};

std::shared_ptr<ShellContext> shell_context(AppHandle& app) {
  return std::make_shared<ShellContext>(app.shared_from_this());
}

// ---- Set-up ----

void enable_launch_at_login(const AppHandle& app) {
  const auto enabled = registered<LaunchAtLogin>(app, "launch at login")->enable();
  if (!enabled) log::error(log::kLibraryTarget, "Failed to enable auto-start: {}", enabled.error());
}

// The start-up task: the ping engine first, so that the acquisition finds the scheduler.
void run_startup_task(const std::shared_ptr<ShellContext>& app, std::stop_token scheduler_stop,
                      std::stop_token scan_stop) {
  ping_scheduler::start(*app, std::move(scheduler_stop));
  start_acquisition(app);
  device_scan_loop::start(std::move(scan_stop));
}

void run_update_loop(const std::shared_ptr<AppHandle>& app, const std::stop_token& stop) {
  const auto config = registered<UpdaterConfig>(*app, "the updater configuration");
  const UpdateContext context{UpdaterBuilder::for_this_program(config->endpoints, config->pubkey),
                              [app] { app->restart(); }};
  start_update_loop(context, stop);
}

// ---- Delivered links ----

constexpr std::string_view kLinkHost = "auth";
constexpr std::size_t kMaxTokenBytes = 4096;

bool is_hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// What RFC 3986 allows in a query besides "%": unreserved, sub-delims, ":", "@", "/" and "?".
bool allowed_in_rfc3986_query(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// The query in the form Boost.URL's RFC 3986 reader takes. The URL Standard leaves brackets,
// "^", "|", a "%" that starts no escape and more unencoded; they are percent-encoded here, which
// form decoding turns back into the same bytes.
std::string rfc3986_query(std::string_view query) {
  std::string out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    const bool escape =
        c == '%' && i + 2 < query.size() && is_hex_digit(query[i + 1]) && is_hex_digit(query[i + 2]);
    if (escape || allowed_in_rfc3986_query(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// None, or Some("host") with quotes and backslashes escaped.
std::string host_debug_form(const std::optional<std::string>& host) {
  if (!host) return "None";
  return fmt::format("Some({})", debug_quote(*host));
}

// The single "token" pair of the query, decoded as application/x-www-form-urlencoded.
tl::expected<std::string, std::string> token_from_query(std::string_view query) {
  constexpr std::string_view kMissing = "Deep link missing 'token' query param";
  if (query.empty()) return tl::unexpected(std::string(kMissing));
  const std::string encoded = rfc3986_query(query);
  // Checked first because the decoding view throws on a query it refuses; rfc3986_query's output
  // is always accepted.
  if (const auto checked = boost::urls::parse_query(encoded); !checked) {
    return tl::unexpected(fmt::format("Failed to parse URL: {}", checked.error().message()));
  }
  std::optional<std::string> token;
  for (const auto& param : boost::urls::params_view(encoded, boost::urls::encoding_opts(true))) {
    if (param.key != "token") continue;
    if (token) return tl::unexpected(std::string("Deep link contained duplicate 'token' query params"));
    token = utf8::lossy(param.value);
  }
  if (!token) return tl::unexpected(std::string(kMissing));
  if (token->empty()) return tl::unexpected(std::string("Deep link token was empty"));
  if (token->size() > kMaxTokenBytes) {
    return tl::unexpected(
        fmt::format("Deep link token exceeded max length ({} > {})", token->size(), kMaxTokenBytes));
  }
  return *token;
}

// The links of an event's payload: a JSON list of strings, or one JSON string; none otherwise.
std::vector<std::string> links_of(std::string_view payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (json.is_string()) return {json.get<std::string>()};
  if (!json.is_array()) return {};
  std::vector<std::string> links;
  for (const auto& entry : json) {
    if (!entry.is_string()) return {};
    links.push_back(entry.get<std::string>());
  }
  return links;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void spawn_post_auth_ping(std::shared_ptr<PingScheduler> scheduler) {
  spawn("post-auth-ping", [scheduler = std::move(scheduler)] {
    if (const auto pinged = scheduler->do_ping(); pinged) {
      log::info(log::kLibraryTarget, "Post-auth ping completed successfully");
    } else {
      log::error(log::kLibraryTarget, "Post-auth ping failed: {}", pinged.error());
    }
  });
}

}  // namespace

std::vector<std::string> shown_arguments(std::vector<std::string> arguments) {
  mask_install_secrets(arguments);
  for (auto& argument : arguments) {
    const auto query = argument.find('?');
    const bool of_our_scheme = starts_with_ignoring_case(argument, kUrlScheme) &&
                               argument.size() > kUrlScheme.size() && argument[kUrlScheme.size()] == ':';
    if (of_our_scheme && query != std::string::npos)
      std::fill(argument.begin() + static_cast<std::ptrdiff_t>(query) + 1, argument.end(), '*');
  }
  return arguments;
}

void run() {
  platform::open_closed_standard_streams();  // before anything opens a file
  std::vector<std::string> arguments;
  for (const auto& argument : process_arguments()) arguments.push_back(utf8::lossy(argument));
  auto command = parse_install_command(arguments);
  // A sign-in link's token and the install values would otherwise stay readable by every local
  // user in the process list for as long as the instance runs.
  conceal_process_arguments(shown_arguments(process_arguments()));
  std::optional<InstallValues> pending;
  if (const auto* install = std::get_if<InstallCommand::Install>(&command.command)) pending = install->values;

  auto builder = base_builder(std::make_shared<InstallValueHolder>(std::move(pending)), std::move(command),
                              std::move(arguments));
  auto app = std::move(builder).build(create_app_context());
  if (!app) stop_program(fmt::format("error while building Tolvin Pellarine: {}", app.error()));
  app->set_activation_policy(ActivationPolicy::Accessory);
  app->run(on_run_event);
}

AppBuilder base_builder(std::shared_ptr<InstallValueHolder> holder, InstallCommand command,
                        std::vector<std::string> arguments) {
  AppBuilder builder;
  builder.manage(std::move(holder))
      .extension(std::make_unique<LogExtension>())
      .extension(std::make_unique<LaunchAtLoginExtension>())
      .extension(std::make_unique<SingleInstanceExtension>(arguments, on_second_instance))
      .extension(std::make_unique<DeepLinkExtension>(std::move(arguments)))
      .extension(std::make_unique<UpdaterExtension>())
      .setup([command = std::move(command)](AppHandle& app) { return setup(app, command); });
  return builder;
}

void on_run_event(AppHandle& app, RunEvent event) {
  auto* request = std::get_if<ExitRequestedEvent>(&event);
  if (request == nullptr) return;
  if (!request->code()) {
    request->prevent_exit();
    return;
  }
  if (const auto token = app.try_state<std::stop_source>()) {
    log::info(log::kLibraryTarget, "App exiting, signalling background tasks to shut down");
    token->request_stop();
  }
}

void on_second_instance(AppHandle& app, std::vector<std::string> arguments,
                        std::string /*working_directory*/) {
  // Each link is handled in full (listeners run inside emit) before the next argument is looked
  // at, and all of them before the install command.
  for (const auto& argument : arguments) {
    if (argument.starts_with(kLinkPrefix)) {
      app.emit(
          kDeepLinkEvent,
          nlohmann::json::array({argument}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  const auto command = parse_install_command(std::move(arguments));
  command.log();
  if (const auto* install = std::get_if<InstallCommand::Install>(&command.command)) {
    on_install_command(shell_context(app), install->values);
  }
}

ShellResult<void> setup(AppHandle& app, const InstallCommand& command) {
  command.log();
  log::info(log::kLibraryTarget, "Tolvin Pellarine v{} starting", build::kVersion);
  // The first registration wins, so what was registered before (a test's fakes) stays.
  app.manage(std::make_shared<CredentialStore>(CredentialStore::for_os_keychain()));
  app.manage(std::make_shared<BackgroundWiring>(BackgroundWiring::of_this_program()));
  if (auto tray = setup_tray(app); !tray) return tray;
  enable_launch_at_login(app);

  std::stop_source token;
  spawn("startup", [app = shell_context(app), scheduler_stop = token.get_token(),
                    scan_stop = token.get_token()]() mutable {
    run_startup_task(app, std::move(scheduler_stop), std::move(scan_stop));
  });
  spawn("update-loop",
        [app = app.shared_from_this(), stop = token.get_token()] { run_update_loop(app, stop); });
  // The handle owns its listeners, so the listener refers to it rather than keeping it alive.
  app.listen(std::string(kDeepLinkEvent),
             [&app](std::string_view payload) { on_deep_link_event(app, payload); });
  app.manage(std::make_shared<std::stop_source>(std::move(token)));
  return {};
}

BackgroundWiring BackgroundWiring::of_this_program() {
  return {
      [] { return std::make_shared<RealPingClient>(app_url("")); },
      [] { return std::make_shared<RealTokenIssuanceClient>(app_url("")); },
      start_reactive_renderer,
  };
}

void on_deep_link_event(AppHandle& app, std::string_view payload) {
  for (const auto& link : links_of(payload)) handle_deep_link(app, link);
}

void handle_deep_link(AppHandle& app, std::string_view link) {
  const auto token = parse_deep_link_token(link);
  if (!token) {
    log::warn(log::kLibraryTarget, "{}", token.error());
    return;
  }
  log::info(log::kLibraryTarget, "Deep link token received ({} chars, ...{})", token->size(),
            mask_token(*token));
  const auto credentials = registered<CredentialStore>(app, "the credential store");
  if (const auto stored = credentials->legacy->set_token(*token); !stored) {
    log::error(log::kLibraryTarget, "Failed to store token from deep link: {}", stored.error());
    return;
  }
  log::info(log::kLibraryTarget, "Token stored successfully, triggering ping");
  if (auto scheduler = SCHEDULER.get()) spawn_post_auth_ping(std::move(scheduler));
  start_acquisition(shell_context(app));
}

tl::expected<std::string, std::string> parse_deep_link_token(std::string_view link) {
  const auto url = parse_link_url(link);
  if (!url) return tl::unexpected(fmt::format("Failed to parse URL: {}", url.error()));
  if (url->scheme != kUrlScheme) {
    return tl::unexpected(fmt::format("Deep link scheme didn't match '{}': {}", kUrlScheme, url->scheme));
  }
  if (url->host != kLinkHost) {
    return tl::unexpected(
        fmt::format("Deep link host didn't match '{}': {}", kLinkHost, host_debug_form(url->host)));
  }
  return token_from_query(url->query);
}

}  // namespace tolvin

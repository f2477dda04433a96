#include "app/tray.h"

#include <atomic>

#include "config/embedded_config.h"
#include "config/icon_pixels.h"
#include "ping/ping_scheduler.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "service/http_client.h"
#include "service/token_store.h"

namespace tolvin {
namespace {

constexpr std::string_view kTarget = "tolvin_pellarine_lib::tray";
constexpr std::string_view kSignIn = "Sign In...";
constexpr std::string_view kSignOut = "Sign Out";

void delete_stored_token(TokenStore& store, std::string_view kind) {
  if (auto deleted = store.delete_token(); !deleted) {
    log::error(kTarget, "Failed to delete {} token during sign out: {}", kind, deleted.error());
  }
}

// Set from a click that starts a sign-out until its task has finished: a click meanwhile adds
// nothing.
std::atomic<bool> sign_out_running{false};

// Clears the running sign-out however its task ends (a poisoned lock stops the task).
struct SignOutFinished {
  SignOutFinished() = default;
  SignOutFinished(const SignOutFinished&) = delete;
  SignOutFinished& operator=(const SignOutFinished&) = delete;
  ~SignOutFinished() { sign_out_running.store(false); }
};

void sign_out(AppHandle& app, const std::shared_ptr<PingScheduler>& scheduler) {
  if (sign_out_running.exchange(true)) return;
  log::info(kTarget, "User signed out via tray menu");
  // The program always registers the store; without it nothing could be deleted, and going on
  // would show "Not signed in" with the tokens still stored.
  auto credentials = app.try_state<CredentialStore>();
  if (!credentials) {
    sign_out_running.store(false);
    stop("the credential store is not registered");
  }
  // The store may wait for an unlock prompt or a daemon that hangs: never on the main thread. The
  // menu follows the state that the reset publishes once both deletes are over.
  try {
    spawn("tray-sign-out", [credentials = std::move(credentials), scheduler] {
      const SignOutFinished finished;
      delete_stored_token(*credentials->device, "device");
      delete_stored_token(*credentials->legacy, "legacy");
      scheduler->reset_state_to(AuthUiState::SignedOut);
    });
  } catch (...) {
    // No task started: a later click may try again.
    sign_out_running.store(false);
    throw;
  }
}

void open_sign_in_page(AppHandle& app) {
  app.open_url(app_url("/pellarine-app-auth"), [](const ShellResult<void>& opened) {
    if (!opened) log::error(kTarget, "Failed to open browser: {}", opened.error());
  });
}

}  // namespace

ShellResult<void> setup_tray(AppHandle& app) {
  auto status = app.create_menu_item("status", "Status: Checking...", false);
  if (!status) return tl::unexpected(status.error());
  auto auth = app.create_menu_item("auth", std::string(kSignIn), true);
  if (!auth) return tl::unexpected(auth.error());
  auto quit = app.create_menu_item("quit", "Quit", true);
  if (!quit) return tl::unexpected(quit.error());
  auto menu = app.create_menu({*status, MenuSeparator{}, *auth, MenuSeparator{}, *quit});
  if (!menu) return tl::unexpected(menu.error());

  TRAY_ITEMS.set(std::make_shared<TrayItems>(TrayItems{*status, *auth, *menu}));

  return app.create_tray_icon(TrayIconOptions{
      .icon = tray_template_icon(),
      .icon_is_template = true,
      .menu = *menu,
      .menu_on_left_click = true,
      .tooltip = std::string(kProductName),
      .on_menu_event = handle_tray_menu_event,
  });
}

void handle_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "auth") {
    // Decided by the scheduler's state at the click, not by the text the item shows.
    const auto scheduler = SCHEDULER.get();
    if (scheduler && scheduler->current_state().auth == AuthUiState::SignedIn) {
      sign_out(app, scheduler);
    } else {
      open_sign_in_page(app);
    }
  }
}

bool sign_out_in_progress() {
  return sign_out_running.load();
}

void RealTrayController::render(const TrayView& view) {
  const auto items = TRAY_ITEMS.get();
  if (!items) {
    log::warn(kTarget, "Cannot update tray status: tray not initialised yet");
    return;
  }
  log::debug(kTarget, "Tray status update: {}", view.status_text);
  items->status->set_text(view.status_text);
  items->auth->set_text(view.authenticated ? kSignOut : kSignIn);
}

void TrayRenderer::show(const AppState& state) {
  auto view = state.to_tray_view();
  if (last_applied_ == view) return;
  log::debug(kTarget, "Applying tray view update: {}", debug_string(view));
  controller_.render(view);
  last_applied_ = std::move(view);
}

void start_reactive_renderer(Watch<AppState>::Receiver receiver) {
  spawn("tray-renderer",
        [receiver = std::move(receiver)]() mutable { run_tray_renderer(std::move(receiver), {}); });
}

void run_tray_renderer(Watch<AppState>::Receiver receiver, std::stop_token stop) {
  RealTrayController controller;
  TrayRenderer renderer(controller);
  // The channel hands out copies, so its lock is never held while the shell is called.
  renderer.show(receiver.borrow_and_update());
  while (auto state = receiver.changed(stop)) renderer.show(*state);
}

}  // namespace tolvin

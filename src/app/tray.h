#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "runtime/once_slot.h"
#include "runtime/watch.h"
#include "service/models.h"
#include "service/services.h"
#include "shell/shell.h"

// The tray: one icon whose menu shows the status line, "Sign In..." or "Sign Out", and "Quit".
namespace tolvin {

struct TrayItems {
  std::shared_ptr<MenuItem> status;
  std::shared_ptr<MenuItem> auth;
  std::shared_ptr<Menu> menu;  // only held, for the life of the process
};

// Set by setup_tray; a later set is dropped. Never cleared.
inline OnceSlot<TrayItems> TRAY_ITEMS;

// Builds the menu and the icon, on the main thread. The first failing step's error is returned;
// TRAY_ITEMS is set before the icon is built.
ShellResult<void> setup_tray(AppHandle& app);

// The tray's menu-event handler, on the main thread. It never waits for the credential store:
// a sign-out deletes the tokens and resets the state on a task of its own.
void handle_tray_menu_event(AppHandle& app, std::string_view item_id);

// Whether a sign-out started from the menu is still under way; a click on the auth item meanwhile
// does nothing.
bool sign_out_in_progress();

// Shows a view on the items in TRAY_ITEMS.
class RealTrayController final : public TrayController {
 public:
  void render(const TrayView& view) override;
};

// Passes each state's tray view to the controller when it differs from the last view applied.
class TrayRenderer {
 public:
  explicit TrayRenderer(TrayController& controller) : controller_(controller) {}
  void show(const AppState& state);

 private:
  TrayController& controller_;
  std::optional<TrayView> last_applied_;
};

// Spawns the renderer task over a fresh receiver of the scheduler's state channel and returns.
void start_reactive_renderer(Watch<AppState>::Receiver receiver);

// The renderer task's body: renders the current state, then every newer one, until `stop` is
// requested (the program's renderer gets a token that never is).
void run_tray_renderer(Watch<AppState>::Receiver receiver, std::stop_token stop);

}  // namespace tolvin

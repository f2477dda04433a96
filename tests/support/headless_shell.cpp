/*
 * Test doubles for the application shell: menu items that keep each text change, and a shell with
 * no event loop that runs main-thread work at once in the caller's thread under a recursive lock.
 * Exit, restart, the shell's own exit request, clicks and run_on_main_thread all take
 * main_thread_, so they run one at a time, and the recursion lets a task or a click handler call
 * exit or restart again on the same thread. Recorded exits, the restart flag, notifications and
 * opened URLs sit behind mutex_, and their getters return copies.
 */
#include "support/headless_shell.h"

namespace tolvin::testing {

HeadlessMenuItem::HeadlessMenuItem(std::string id, std::string text, bool enabled)
    : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

void HeadlessMenuItem::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  // Every call is recorded, including one that repeats the current text; the text given to the
  // constructor is not.
  text_changes_.emplace_back(text);
}

void HeadlessMenuItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

std::string HeadlessMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool HeadlessMenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<std::string> HeadlessMenuItem::text_changes() const {
  std::lock_guard lock(mutex_);
  return text_changes_;
}

void HeadlessShell::exit(int code) {
  std::lock_guard main(main_thread_);
  // The code is stored only when offer_exit_request returns true; otherwise exit_code_ keeps its
  // earlier value.
  if (offer_exit_request(code)) record_exit(code);
}

void HeadlessShell::restart() {
  std::lock_guard main(main_thread_);
  // The offer's result is not checked: restart always sets restarted_ and records 0, not
  // kRestartExitCode, as the exit code.
  offer_exit_request(kRestartExitCode);
  {
    std::lock_guard lock(mutex_);
    restarted_ = true;
  }
  record_exit(0);
}

bool HeadlessShell::request_exit_without_code() {
  std::lock_guard main(main_thread_);
  if (!offer_exit_request(std::nullopt)) return false;
  record_exit(0);
  return true;
}

void HeadlessShell::record_exit(std::optional<int> code) {
  // end_extensions runs before mutex_ is taken, so mutex_ is not held during that call.
  end_extensions();
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void HeadlessShell::run_on_main_thread(std::function<void()> task) {
  std::lock_guard main(main_thread_);
  task();
}

ShellResult<std::shared_ptr<MenuItem>> HeadlessShell::create_menu_item(std::string id, std::string text,
                                                                       bool enabled) {
  return std::make_shared<HeadlessMenuItem>(std::move(id), std::move(text), enabled);
}

ShellResult<std::shared_ptr<Menu>> HeadlessShell::create_menu(std::vector<MenuEntry> entries) {
  return std::make_shared<HeadlessMenu>(std::move(entries));
}

ShellResult<void> HeadlessShell::create_tray_icon(TrayIconOptions options) {
  // Once fail_tray_icon_with has been called, every later call fails and tray_icon_ keeps whatever
  // it held before.
  if (tray_icon_failure_) return tl::unexpected(ShellError{*tray_icon_failure_});
  tray_icon_ = std::move(options);
  return {};
}

ShellResult<void> HeadlessShell::show_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

void HeadlessShell::open_url(std::string_view url, OpenUrlDone done) {
  ShellResult<void> opened;
  {
    std::lock_guard lock(mutex_);
    if (open_url_failure_) {
      opened = tl::unexpected(ShellError{*open_url_failure_});
    } else {
      opened_urls_.emplace_back(url);
    }
  }
  // done runs synchronously in the caller's thread after mutex_ is released, so the callback may
  // call the getters without blocking on the non-recursive mutex.
  done(std::move(opened));
}

void HeadlessShell::click(std::string_view id) {
  std::lock_guard main(main_thread_);
  // Does nothing when no tray icon was created or it has no menu handler; the handler runs with
  // main_thread_ held, so it may call exit or restart itself.
  if (tray_icon_ && tray_icon_->on_menu_event) tray_icon_->on_menu_event(*this, id);
}

void HeadlessShell::fail_tray_icon_with(std::string message) {
  tray_icon_failure_ = std::move(message);
}

void HeadlessShell::fail_open_url_with(std::string message) {
  std::lock_guard lock(mutex_);
  open_url_failure_ = std::move(message);
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

}  // namespace tolvin::testing

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tolvin::testing {

// A menu item that remembers every text it was given.
class HeadlessMenuItem final : public MenuItem {
 public:
  HeadlessMenuItem(std::string id, std::string text, bool enabled);

  const std::string& id() const override { return id_; }
  void set_text(std::string_view text) override;
  void set_enabled(bool enabled) override;

  std::string text() const;
  bool enabled() const;
  // The texts given after creation, in order.
  std::vector<std::string> text_changes() const;

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::vector<std::string> text_changes_;
};

class HeadlessMenu final : public Menu {
 public:
  explicit HeadlessMenu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

// The application shell without a display or an event loop. The test's thread plays the main
// thread: start() does what the event loop does when it is ready, click() is a click in the tray
// menu. Work for the main thread from other threads runs at once, one task at a time.
class HeadlessShell final : public AppHandle {
 public:
  struct Notification {
    std::string title;
    std::string body;
  };

  static std::shared_ptr<HeadlessShell> create() { return std::shared_ptr<HeadlessShell>(new HeadlessShell); }

  void exit(int code) override;
  void restart() override;
  void run_on_main_thread(std::function<void()> task) override;
  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                          bool enabled) override;
  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) override;
  ShellResult<void> create_tray_icon(TrayIconOptions options) override;
  ShellResult<void> show_notification(std::string_view title, std::string_view body) override;
  void open_url(std::string_view url, OpenUrlDone done) override;

  // The event loop became ready: the set-up hook, the extensions' ready steps, the Ready event.
  ShellResult<void> start(RunEventHandler handler) { return AppHandle::start(std::move(handler)); }
  // An exit request that the shell raises of its own accord; true when it proceeds.
  bool request_exit_without_code();
  // A click on the tray menu's item `id`.
  void click(std::string_view id);

  void fail_tray_icon_with(std::string message);
  void fail_open_url_with(std::string message);

  // The code of the exit that proceeded, if one did.
  std::optional<int> exit_code() const;
  bool restarted() const;
  const std::optional<TrayIconOptions>& tray_icon() const { return tray_icon_; }
  std::vector<std::string> opened_urls() const;
  std::vector<Notification> notifications() const;

 private:
  HeadlessShell() = default;
  void record_exit(std::optional<int> code);

  std::recursive_mutex main_thread_;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::optional<TrayIconOptions> tray_icon_;
  std::optional<std::string> tray_icon_failure_;
  std::optional<std::string> open_url_failure_;
  std::vector<std::string> opened_urls_;
  std::vector<Notification> notifications_;
};

}  // namespace tolvin::testing

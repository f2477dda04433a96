#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

// Desktop notifications through the desktop's notification server, the owner of
// org.freedesktop.Notifications on the session bus. Whether a server owns that name is followed
// as servers start and leave, on the thread on which GDBus reads the bus: no GLib main context
// takes part, so it works whichever thread asks and whether or not anything runs GLib's loop.
namespace tolvin {

class NotificationServer {
 public:
  // Follows the server's name on the session bus from now on; an error when there is no bus.
  // `app_name` and `desktop_entry` (the desktop file's name without ".desktop") go with every
  // notification.
  static ShellResult<std::unique_ptr<NotificationServer>> connect(std::string app_name,
                                                                  std::string desktop_entry);

  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether a notification server owns its name now; from any thread.
  bool present() const;

  // Hands the notification to the server and returns without waiting for its answer (the
  // notification's id, of no use here); from any thread. Never starts a server.
  ShellResult<void> notify(std::string_view title, std::string_view body) const;

 private:
  struct Owner;
  struct Connection;
  explicit NotificationServer(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace tolvin

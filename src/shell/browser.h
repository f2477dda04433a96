#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

// Opens links in the user's default browser through the desktop's opener program (xdg-open, or
// `gio open` where xdg-open is not installed), as a child whose outcome is checked: the opener
// reports a browser that cannot be started only through its exit status.
namespace tolvin {

// Called once with the outcome: on the caller's thread when no opener could be started, else on a
// short-lived thread of its own once the opener has ended.
using BrowserOutcome = std::function<void(ShellResult<void>)>;

// Returns at once. The link is the opener's one argument (no shell reads it); the opener gets
// standard input, output and error and no other descriptor of this process; its exit is awaited
// and reaped on a thread that ends with it.
void open_in_browser(std::string_view url, BrowserOutcome done);

}  // namespace tolvin

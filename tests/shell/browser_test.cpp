/*
 * Tests open_in_browser by pointing PATH at a temporary folder of shell-script stubs that stand in
 * for the system's link openers. The fixture creates that folder and swaps PATH in its
 * constructor, and its destructor restores PATH and deletes the folder. add_opener writes a stub
 * that records its argument count, its arguments and its open descriptors to <name>.called, and
 * called() reads that record back. open() turns the asynchronous callback into a value the test
 * can wait for. The tests then check how the opener's exit status, arguments, inherited
 * descriptors, fallback opener, absence and link checks shape the outcome.
 */
#include "shell/browser.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

namespace tolvin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that stands in for PATH, with stub openers that record how they were called; the
// process's PATH is restored at the end.
class Openers : public ::testing::Test {
 protected:
  Openers() {
    // mkdtemp replaces the XXXXXX suffix in place, so it is handed the string's own buffer, and
    // the filled-in name is then copied to dir_.
    std::string name = (std::filesystem::temp_directory_path() / "browser-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as an empty string, so the destructor sets PATH to "" rather than
    // unsetting it.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~Openers() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // An opener named `name` that writes its arguments (one a line, after their number) and its open
  // descriptors' targets to <name>.called, then runs `then`.
  void add_opener(const std::string& name, const std::string& then = "exit 0") {
    const auto script = dir_ / name;
    const auto record = dir_ / (name + ".called");
    // The stub sets its own PATH so that readlink and mv are found even though the test's PATH
    // holds only the stub folder. It writes to a .part file and renames it, so called() sees
    // either a whole record or none.
    std::ofstream(script) << "#!/bin/sh\n"
                             "PATH=/usr/bin:/bin\n"
                             "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;\n"
                             "  for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; } > '"
                          << record.string() << ".part'\n"
                          << "mv '" << record.string() << ".part' '" << record.string() << "'\n"
                          << then << "\n";
    // owner_all includes the execute bit, which the opener needs for the stub to be started at
    // all.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  std::optional<std::string> called(const std::string& name) const {
    const auto record = dir_ / (name + ".called");
    // nullopt means the stub never ran, which is different from a record that is present but
    // empty.
    if (!std::filesystem::exists(record)) return std::nullopt;
    return read_file(record);
  }

  // The outcome, waited for as long as a stub opener takes.
  static ShellResult<void> open(std::string_view url) {
    // The promise is shared so that it lives as long as any copy of the callback does.
    auto outcome = std::make_shared<std::promise<ShellResult<void>>>();
    auto future = outcome->get_future();
    open_in_browser(url, [outcome](ShellResult<void> result) { outcome->set_value(std::move(result)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

std::string error_of(const ShellResult<void>& result) {
  // A success maps to "", so the table cases compare one string for both success and each error
  // text.
  return result ? "" : result.error().message;
}

// Whether this process has a child that ended and was not reaped.
bool has_zombie_child() {
  const auto parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Skips /proc entries such as "self" whose names are not all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    const auto stat = read_file(entry.path() / "stat");
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
    // used. For example, "42 (a) b) Z 7 ..." gives "Z 7 ...".
    const auto fields = stat.rfind(')');
    if (fields == std::string::npos) continue;
    // ") S PPID ...": the state, then the parent's id.
    const auto rest = stat.substr(fields + 2);
    if (rest.starts_with("Z " + parent + " ")) return true;
  }
  return false;
}

TEST_F(Openers, TheOpenersExitDecidesTheOutcome) {
  struct Case {
    std::string then;
    std::string error;
  };
  // "kill -KILL $$" makes the stub's shell kill itself with signal 9, so the outcome reports a
  // signal instead of an exit status.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "xdg-open exited with status 3"},
      {"kill -KILL $$", "xdg-open was ended by signal 9 (Killed)"},
  };
  for (const auto& [then, error] : cases) {
    add_opener("xdg-open", then);
    EXPECT_EQ(error_of(open("https://app.example/pellarine-app-auth")), error) << then;
    EXPECT_TRUE(called("xdg-open")) << then;
    // The opener's process must have been reaped by the time the outcome is reported.
    EXPECT_FALSE(has_zombie_child()) << then;
    // Removing the record lets the next case's called() check see only its own run.
    std::filesystem::remove(dir_ / "xdg-open.called");
  }
}

TEST_F(Openers, TheLinkIsTheOnlyArgumentAndNoShellReadsIt) {
  add_opener("xdg-open");
  // The spaces, $(...), quotes, backticks, & and | would split this link or run commands if any
  // shell read it.
  const std::string link = "https://app.example/a b?x=$(touch pwned);y='z'&w=`id`|v";
  ASSERT_TRUE(open(link));
  const auto record = called("xdg-open");
  ASSERT_TRUE(record);
  // "1" is the stub's argument count, and the link must follow it byte for byte.
  EXPECT_TRUE(record->starts_with("1\n" + link + "\n")) << *record;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(Openers, TheOpenerInheritsNoDescriptorBeyondTheStandardOnes) {
  add_opener("xdg-open");
  const auto marker = dir_ / "held-open";
  // Opened without close-on-exec, as a library might.
  const int held = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(held, 0);
  const auto outcome = open("https://app.example/");
  ::close(held);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The stub lists what each of its descriptors points to, so an inherited descriptor would show
  // the marker's path.
  EXPECT_THAT(called("xdg-open").value_or(""), Not(HasSubstr(marker.string())));
}

TEST_F(Openers, GioOpensWhereXdgOpenIsNotInstalled) {
  add_opener("gio");
  ASSERT_TRUE(open("https://app.example/"));
  // gio is run as "gio open <link>", which gives an argument count of 2.
  EXPECT_TRUE(called("gio").value_or("").starts_with("2\nopen\nhttps://app.example/\n"));
}

TEST_F(Openers, NoOpenerAtAllIsTheOsError) {
  // With no stub at all, the error names xdg-open, the first opener tried, together with the OS
  // message.
  EXPECT_EQ(error_of(open("https://app.example/")), "cannot start xdg-open: No such file or directory");
}

TEST_F(Openers, ALinkThatCouldReadAsAnOptionOrHoldsAControlCharacterIsRefused) {
  add_opener("xdg-open");
  // A leading dash, an empty link and a scheme that starts with a digit are all rejected before
  // anything is launched.
  EXPECT_EQ(error_of(open("--help")), "the link is not an absolute URL");
  EXPECT_EQ(error_of(open("")), "the link is not an absolute URL");
  EXPECT_EQ(error_of(open("1ttps://app.example/")), "the link is not an absolute URL");
  EXPECT_EQ(error_of(open("https://app.example/\nx")), "the link holds a control character");
  // None of the refused links reached the opener.
  EXPECT_FALSE(called("xdg-open"));
}

}  // namespace
}  // namespace tolvin

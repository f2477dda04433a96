/*
 * Checks that enable_autostart writes a desktop autostart entry for an executable, and that
 * desktop_exec_argument quotes a path for the entry's Exec key or refuses it. Each test gets its
 * own mkdtemp directory, whose "config" subdirectory serves as the configuration directory, and
 * TearDown removes the whole directory. The last test builds a shell script at each awkward path
 * and enables autostart for it. It then starts the entry through GLib's GDesktopAppInfo and
 * compares the path the script saw as $0 with the real one.
 */
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line endings compare byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string must be writable and keep
    // exactly that suffix.
    std::string name = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The entry lands in the "autostart" subdirectory of whatever configuration directory
  // enable_autostart was given.
  fs::path entry() const { return dir_ / "config" / "autostart" / kAutostartEntryName; }

  fs::path dir_;
};

TEST_F(Autostart, WritesTheEntryForTheExecutable) {
  ASSERT_TRUE(enable_autostart("/opt/tolvin/tolvin-pellarine", dir_ / "config"));
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tolvin Pellarine\n"
            "Exec=\"/opt/tolvin/tolvin-pellarine\"\n"
            "Icon=com.tolvin.pellarine\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-Delay=5\n"
            "X-KDE-autostart-after=panel\n"
            "X-LXQt-Need-Tray=true\n");
}

TEST_F(Autostart, RenewsTheEntryInPlaceWithoutLeftovers) {
  ASSERT_TRUE(enable_autostart("/old/tolvin-pellarine", dir_ / "config"));
  ASSERT_TRUE(enable_autostart("/new/tolvin-pellarine", dir_ / "config"));
  EXPECT_NE(read_file(entry()).find("Exec=\"/new/tolvin-pellarine\"\n"), std::string::npos);
  // Exactly one file remains after the second write, so no temporary or backup file is left beside
  // the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Autostart, EscapesBothLayersOfTheExecKey) {
  // A literal '$' is written as \\$ and a literal backslash as four backslashes.
  EXPECT_EQ(desktop_exec_argument(R"(/a b/$x\y"z`%)").value_or("<refused>"), R"("/a b/\\$x\\\\y\\"z\\`%%")");
  // A tab and a newline inside the quotes pass through unescaped.
  EXPECT_EQ(desktop_exec_argument("/a\tb\nc").value_or("<refused>"), R"("/a\tb\nc")");
}

TEST_F(Autostart, RefusesWhatAnEntryCannotCarry) {
  // The literal is split because "\x01b" would be read as the single hex escape \x01b.
  EXPECT_FALSE(
      desktop_exec_argument("/a\x01"
                            "b"));
  EXPECT_FALSE(
      desktop_exec_argument("/a\xff"
                            "b"));
  // A relative executable path is refused, and no entry file is created for it.
  EXPECT_FALSE(enable_autostart("relative/tolvin-pellarine", dir_ / "config"));
  EXPECT_FALSE(fs::exists(entry()));
}

// Starts the entry the way GLib-based desktops do and returns the program path that the started
// program saw as its own.
std::string launch_and_report_path(const fs::path& entry, const fs::path& report) {
  GError* error = nullptr;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "<entry refused>";
  GPid pid = 0;
  const GDesktopAppLaunchCallback remember_pid = [](GDesktopAppInfo*, GPid child, gpointer out) {
    *static_cast<GPid*>(out) = child;
  };
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid below, so the report is fully written
  // before it is read. The captureless lambda converts to the plain callback pointer that GLib
  // expects.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, remember_pid, &pid, &error);
  g_object_unref(info);
  if (!launched) {
    std::string message = error->message;
    g_error_free(error);
    return "<launch failed: " + message + ">";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read_file(report);
}

// '%' stays out: GLib looks for the program before it turns "%%" back into "%", so it refuses
// such a path however it is written (EscapesBothLayersOfTheExecKey covers its escaping).
TEST_F(Autostart, ExecutablePathsWithSpecialCharactersStayOneArgument) {
  // These names cover spaces, quotes, shell expansions, metacharacters, backslashes, a tab, a
  // newline and non-ASCII text.
  const std::string names[] = {
      "My Apps",
      R"(it's "quoted" $HOME ${x} `id` back\slash \\ ;&|<>*?#()~ !)",
      "tab\there, new\nline, ünïcode",
  };
  const fs::path report = dir_ / "report";
  for (const auto& name : names) {
    // The file name itself holds a space, so it must stay one argument as well.
    const fs::path executable = dir_ / "bin" / name / "tolvin pellarine";
    fs::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << report.string() << "'\n";
    fs::permissions(executable, fs::perms::owner_all);
    // Removing the last report keeps a previous name's result from passing this round.
    fs::remove(report);

    ASSERT_TRUE(enable_autostart(executable, dir_ / "config")) << name;
    // Streaming the name into the expectation labels which path failed.
    EXPECT_EQ(launch_and_report_path(entry(), report), executable.string()) << name;
  }
}

}  // namespace
}  // namespace tolvin::platform

/*
 * Pins down the install command line: how it is parsed into an InstallCommand, how its secret
 * values are masked in place, how values are trimmed, what a parsed command logs, and how the
 * one-shot holder passes values on. Each table test puts a program path in front of its arguments,
 * because the parser and the masker read the command word after that first element. Parse results
 * are compared as whole InstallCommand values, so the list of unknown options must match as well
 * as the key and the email.
 */
#include "enrollment/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "enrollment/install_values.h"
#include "support/log_capture.h"

namespace tolvin {
namespace {

using Args = std::vector<std::string>;

// Builds the expected complete result: key and email both present, plus the unknown option names
// in the order they were met.
InstallCommand install(std::string key, std::string email, Args unknown = {}) {
  return {InstallCommand::Install{{std::move(key), std::move(email)}, std::move(unknown)}};
}
// Expected result when the command word is install but the key or the email ended up absent; the
// unknown options are still carried.
InstallCommand incomplete(Args unknown = {}) {
  return {InstallCommand::Incomplete{std::move(unknown)}};
}
const InstallCommand kNotInstall{InstallCommand::NotInstall{}};

struct ParseCase {
  const char* name;
  Args args;  // after the program path
  InstallCommand expected;
};

TEST(ParseInstallCommand, Table) {
  // The command word must equal install exactly, in case and with no hyphens or blanks. A
  // following token that starts with two hyphens is never taken as a value, yet a lone hyphen is.
  // A repeated option overwrites its earlier value, and an option left without a value at the end
  // clears it. An unknown option swallows the next plain token, single-hyphen tokens are dropped,
  // and the equals form counts as an unknown name.
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, kNotInstall},
      {"other command", {"Install", "--enrollment-key", "K", "--user-email", "E"}, kNotInstall},
      {"install with hyphens", {"--install"}, kNotInstall},
      {"install with a blank", {"install "}, kNotInstall},
      {"both options", {"install", "--enrollment-key", "K", "--user-email", "E"}, install("K", "E")},
      {"other order", {"install", "--user-email", "E", "--enrollment-key", "K"}, install("K", "E")},
      {"install alone", {"install"}, incomplete()},
      {"key without value", {"install", "--enrollment-key", "--user-email", "E"}, incomplete()},
      {"last key wins",
       {"install", "--enrollment-key", "K1", "--enrollment-key", "K2", "--user-email", "E"},
       install("K2", "E")},
      {"trailing option clears",
       {"install", "--enrollment-key", "K", "--user-email", "E", "--user-email"},
       incomplete()},
      {"blank value is absent", {"install", "--enrollment-key", "   ", "--user-email", "E"}, incomplete()},
      {"values trimmed",
       {"install", "--enrollment-key", "\u3000 K 1\t", "--user-email", "\u00A0E\n"},
       install("K 1", "E")},
      {"unknown option listed",
       {"install", "--force", "--enrollment-key", "K", "--user-email", "E"},
       install("K", "E", {"--force"})},
      {"unknown option's value discarded",
       {"install", "--enrollment-key", "K", "--color", "red", "--user-email", "E"},
       install("K", "E", {"--color"})},
      {"single hyphen is positional",
       {"install", "-v", "--enrollment-key", "K", "--user-email", "E"},
       install("K", "E")},
      {"positional takes a value",
       {"install", "-x", "--", "--enrollment-key", "K", "--user-email", "E"},
       install("K", "E", {"--"})},
      {"equals form not split",
       {"install", "--enrollment-key=K", "--user-email", "E"},
       incomplete({"--enrollment-key=K"})},
      {"a one-character value", {"install", "--enrollment-key", "-", "--user-email", "E"}, install("-", "E")},
  };
  for (const auto& c : cases) {
    // The program path goes first, so the command word lands where the parser reads it.
    Args args = {"/usr/bin/tolvin-pellarine"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(parse_install_command(args), c.expected) << c.name;
  }
}

TEST(ParseInstallCommand, ProcessArgumentsAreReadLossily) {
  const char* argv[] = {"tolvin-pellarine", "install", "--enrollment-key", "K\xff", "--user-email", "E"};
  // The argc/argv overload turns each argument into UTF-8 text, so the lone byte 0xFF, which is
  // not valid UTF-8, becomes U+FFFD instead of failing the parse.
  EXPECT_EQ(parse_install_command(6, argv), install("K\uFFFD", "E"));
}

TEST(MaskInstallSecrets, HidesWhatTheParserReadsAsValuesAndWhatFollowsAnEquals) {
  // Masking acts only when the command word is exactly install. Each value the parser would read
  // becomes as many stars as it has characters, and whatever follows the first equals sign in an
  // argument starting with two hyphens is starred too, so K=2 becomes three stars. Values of
  // unknown options, trailing words and a bare key= stay as they are.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"install", "--enrollment-key", "K1", "--user-email", "E"},
       {"install", "--enrollment-key", "**", "--user-email", "*"}},
      {{"install", "--user-email", "E", "--enrollment-key", "K"},
       {"install", "--user-email", "*", "--enrollment-key", "*"}},
      {{"install", "--enrollment-key", "--user-email", "E"},
       {"install", "--enrollment-key", "--user-email", "*"}},
      {{"install", "--enrollment-key", "K", "--color", "red", "--user-email", "E"},
       {"install", "--enrollment-key", "*", "--color", "red", "--user-email", "*"}},
      {{"install", "--enrollment-key", "K", "--user-email", "E", "more"},
       {"install", "--enrollment-key", "*", "--user-email", "*", "more"}},
      {{"install", "--enrollment-key", "-", "--user-email"},
       {"install", "--enrollment-key", "*", "--user-email"}},
      {{"install", "--enrollment-key=K=2", "--user-email", "E"},
       {"install", "--enrollment-key=***", "--user-email", "*"}},
      {{"install", "--user-email=E", "--enrollment-key=", "--other=x", "plain=y"},
       {"install", "--user-email=*", "--enrollment-key=", "--other=*", "plain=y"}},
      {{"Install", "--enrollment-key", "K", "--enrollment-key=K"},
       {"Install", "--enrollment-key", "K", "--enrollment-key=K"}},
      {{}, {}},
  };
  for (const auto& [after_program, expected_after_program] : cases) {
    Args args = {"/usr/bin/tolvin-pellarine"};
    args.insert(args.end(), after_program.begin(), after_program.end());
    Args expected = {"/usr/bin/tolvin-pellarine"};
    expected.insert(expected.end(), expected_after_program.begin(), expected_after_program.end());
    // Masks in place and keeps the vector's length, so positions still line up with the originals.
    mask_install_secrets(args);
    EXPECT_EQ(args, expected) << ::testing::PrintToString(after_program);
  }
}

TEST(Trimmed, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  // Absent, empty and white-space-only input all give nullopt, so a blank value reads as missing;
  // white space inside the text, such as a no-break space, stays.
  EXPECT_EQ(trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(trimmed(""), std::nullopt);
  EXPECT_EQ(trimmed(" \t\r\n\v\f\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000"), std::nullopt);
  EXPECT_EQ(trimmed("\u2003a \u00A0b\u2009"), "a \u00A0b");
  // Not White_Space: zero-width space and the byte-order mark stay.
  EXPECT_EQ(trimmed("\u200Ba\uFEFF"), "\u200Ba\uFEFF");
}

struct LogCase {
  const char* name;
  Args args;
  std::vector<std::string> lines;
};

TEST(InstallCommandLog, Table) {
  // An accepted command logs the key as three stars and its last three characters; an incomplete
  // one logs an error. Unknown option names follow on a separate line with everything after the
  // equals sign dropped, so a key written in equals form never reaches the log.
  const std::vector<LogCase> cases = {
      {"not install", {"run"}, {}},
      {"install",
       {"install", "--enrollment-key", "secret-key", "--user-email", "me@example.com"},
       {"INFO tolvin_pellarine_lib::cli: Install command received (key ***key)"}},
      {"incomplete",
       {"install"},
       {"ERROR tolvin_pellarine_lib::cli: Install command ignored: --enrollment-key and --user-email are "
        "both "
        "required"}},
      {"unknown flags, values after = hidden",
       {"install", "--force", "--enrollment-key=secret-key", "--a=b=c", "--user-email", "me@example.com"},
       {"ERROR tolvin_pellarine_lib::cli: Install command ignored: --enrollment-key and --user-email are "
        "both "
        "required",
        "INFO tolvin_pellarine_lib::cli: Ignoring unknown install flags: --force --enrollment-key= --a="}},
      {"install with an unknown flag",
       {"install", "--enrollment-key", "secret-key", "--debug", "--user-email", "me@example.com"},
       {"INFO tolvin_pellarine_lib::cli: Install command received (key ***key)",
        "INFO tolvin_pellarine_lib::cli: Ignoring unknown install flags: --debug"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps that case's lines apart from the others.
    testing::LogCapture capture;
    Args args = {"tolvin-pellarine"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    parse_install_command(args).log();
    EXPECT_EQ(capture.lines(), c.lines) << c.name;
  }
}

TEST(InstallValueHolder, TakeReturnsTheLatestPairOnce) {
  // set replaces any pair not yet taken, and take empties the holder, so a pair is handed out at
  // most once.
  InstallValueHolder holder;
  EXPECT_EQ(holder.take(), std::nullopt);
  holder.set({"K1", "E1"});
  holder.set({"K2", "E2"});
  EXPECT_EQ(holder.take(), (InstallValues{"K2", "E2"}));
  EXPECT_EQ(holder.take(), std::nullopt);
}

}  // namespace
}  // namespace tolvin

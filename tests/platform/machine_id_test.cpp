/*
 * Checks that machine_id reads a machine-id file and returns an upper-case application-specific
 * UUID, or a readable error for a missing, malformed or all-zero file. Each test writes into its
 * own mkdtemp directory, and file_with rewrites the same file each time it is called.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvin {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "machine-id-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file_with(const std::string& content) {
    const auto path = dir_ / "machine-id";
    // Binary mode writes the content byte for byte, with no newline added; each call overwrites
    // the last.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// The expected value comes from an independent HMAC-SHA256 with systemd's version and variant
// bits; for the real /etc/machine-id it equals `systemd-id128 machine-id --app-specific=... --uuid`.
TEST_F(MachineIdTest, DerivesAnUpperCaseApplicationSpecificUuid) {
  const auto expected = "32674BE5-22C5-42F9-83AF-8284F1D1424E";
  EXPECT_EQ(machine_id(file_with("0123456789abcdef0123456789abcdef\n")), expected);
  // Lower-case digits with one trailing newline and upper-case digits without one give the same
  // id.
  EXPECT_EQ(machine_id(file_with("0123456789ABCDEF0123456789ABCDEF")), expected);
}

TEST_F(MachineIdTest, MissingOrMalformedFilesGiveAClearError) {
  const auto missing = dir_ / "absent";
  // A missing file's message carries the system error text after the path.
  EXPECT_EQ(machine_id(missing),
            tl::unexpected("cannot read " + missing.string() + ": No such file or directory"));

  const std::string malformed = " is malformed: expected 32 hexadecimal digits";
  // These contents are: empty, not hex, 31 digits, 33 digits, a non-hex digit, and two trailing
  // newlines. Each one gets the same malformed message.
  for (const auto* content :
       {"", "uninitialized\n", "0123456789abcdef0123456789abcde\n", "0123456789abcdef0123456789abcdefa\n",
        "0123456789abcdef0123456789abcdeg\n", "0123456789abcdef0123456789abcdef\n\n"}) {
    const auto path = file_with(content);
    EXPECT_EQ(machine_id(path), tl::unexpected(path.string() + malformed)) << content;
  }
  const auto zero = file_with("00000000000000000000000000000000\n");
  // Thirty-two valid zero digits pass the format check but get their own message.
  EXPECT_EQ(machine_id(zero), tl::unexpected(zero.string() + " holds no machine id (all zero)"));
}

}  // namespace
}  // namespace tolvin

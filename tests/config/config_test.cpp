/*
 * Tests the compiled-in application configuration, the app context built from it, the embedded
 * icon pixels and the semantic-version parser against literal expected values. Each test calls
 * embedded_config(), build_app_context() or the icon functions afresh, so no state is shared
 * between tests. The rgb_at and alpha_at helpers read RGBA buffers for the icon tests. The file
 * test compares the PNGs under TOLVIN_SOURCE_DIR with the compiled-in pixels, so changing either
 * one breaks it until the other matches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstring>
#include <string>

#include "build_settings.h"
#include "config/app_context.h"
#include "config/embedded_config.h"
#include "config/icon_pixels.h"
#include "config/semver.h"
#include "service/token_store.h"

namespace tolvin {
namespace {

using ::testing::ElementsAre;

TEST(EmbeddedConfig, CarriesTheApplicationsIdentityAndPackaging) {
  const auto config = embedded_config();
  EXPECT_EQ(config.product_name, "Tolvin Pellarine");
  EXPECT_EQ(config.identifier, "com.tolvin.pellarine");
  // The identifier must equal the keychain service constant, so changing one without the other
  // fails here.
  EXPECT_EQ(config.identifier, kKeychainService);
  EXPECT_EQ(config.version, std::nullopt);
  EXPECT_TRUE(config.bundle.active);
  EXPECT_EQ(config.bundle.targets, "all");
  EXPECT_THAT(config.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"));
}

TEST(EmbeddedConfig, HoldsExactlyTheDeepLinkAndUpdaterSettings) {
  const auto config = embedded_config();
  // Exactly two extensions are allowed; the loop then checks that none of the listed plugin names
  // appears.
  ASSERT_EQ(config.extensions.size(), 2u);
  for (const auto* name : {"log", "autostart", "notification", "single-instance"}) {
    EXPECT_FALSE(config.extensions.contains(name)) << name;
  }
  // The comparison is on serialized text, so key order and whitespace in dump() output matter as
  // well as the values.
  EXPECT_EQ(config.extensions.at("deep-link").dump(), R"({"desktop":{"schemes":["tolvin-pellarine"]}})");

  // The expected updater JSON is assembled by splicing the build-time authority and public key
  // between literal fragments, so it tracks those build settings.
  const auto expected_updater =
      std::string(R"({"_endpoints_note":"Overridden at runtime by updater using )") +
      R"(TOLVIN_AUTHORITY; kept here so the plugin initializes.","endpoints":["https://app.)" +
      build::kAuthority + R"(/pellarine-app/update"],"pubkey":")" + build::kUpdaterPubkey +
      R"(","windows":{"installMode":"passive"}})";
  EXPECT_EQ(config.extensions.at("updater").dump(), expected_updater);
}

TEST(AppContext, PackageInformation) {
  const auto context = build_app_context();
  // ASSERT stops the test here if building the context fails, and the streamed error() explains
  // why.
  ASSERT_TRUE(context) << context.error();
  const auto& package = context->package_info;
  EXPECT_EQ(package.display_name, "Tolvin Pellarine");
  EXPECT_EQ(package.version, (SemVer{1, 2, 1, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.short_name, "tolvin-pellarine");
  // The short name doubles as the URL scheme constant, which matches the deep-link scheme checked
  // above.
  EXPECT_EQ(package.short_name, kUrlScheme);
  EXPECT_EQ(context->config.product_name, package.display_name);
}

TEST(AppContext, GrantsNoCommand) {
  const auto context = build_app_context();
  ASSERT_TRUE(context);
  // An empty window-to-commands map means allows() refuses every pair.
  EXPECT_TRUE(context->access_control.allowed_commands_by_window.empty());
  EXPECT_FALSE(context->access_control.allows("main", "maximize"));

  // allows() is true only for an exact window and command pair: here "minimize" on "main" and
  // "maximize" on "other" are both refused.
  AccessControlRecord granted{{{"main", {"maximize"}}}};
  EXPECT_TRUE(granted.allows("main", "maximize"));
  EXPECT_FALSE(granted.allows("main", "minimize"));
  EXPECT_FALSE(granted.allows("other", "maximize"));
}

// Pixels are 4 bytes in row-major order, so (16,16) in a 32-wide image is at offset (16*32+16)*4 =
// 2112; R, G and B are packed as 0xRRGGBB. The caller keeps x and y inside the image.
std::uint32_t rgb_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* pixel = &image.pixels[(y * image.width + x) * 4];
  return (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
}

std::uint8_t alpha_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(y * image.width + x) * 4 + 3];
}

TEST(AppContext, DefaultWindowIconIsTheBlueRoundedSquare) {
  const auto context = build_app_context();
  ASSERT_TRUE(context);
  const auto& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels * 4 bytes = 4096.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Equal data pointers show that the context refers to window_icon()'s storage instead of holding
  // its own pixels.
  EXPECT_EQ(icon.pixels.data(), window_icon().pixels.data()) << "refers to the constant pixels";

  for (const auto& [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(alpha_at(icon, x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(rgb_at(icon, 16, 16), 0x005FE6u);
  EXPECT_EQ(alpha_at(icon, 16, 16), 255);

  int transparent = 0, partial = 0, opaque = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const auto alpha = alpha_at(icon, x, y);
      (alpha == 0 ? transparent : alpha == 255 ? opaque : partial)++;
    }
  }
  // The three counts sum to 1024, which is every pixel of the 32x32 icon.
  EXPECT_EQ(transparent, 12);
  EXPECT_EQ(partial, 36);
  EXPECT_EQ(opaque, 976);
}

TEST(Icons, TrayTemplateIsBlackWithTheMarkInAlpha) {
  const auto icon = tray_template_icon();
  ASSERT_EQ(icon.width, 64u);
  ASSERT_EQ(icon.height, 64u);
  ASSERT_EQ(icon.pixels.size(), 16384u);
  bool opaque = false, band = false;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Every pixel has zero RGB, so the mark is carried only by alpha.
      ASSERT_EQ(rgb_at(icon, x, y), 0u);
      opaque |= alpha_at(icon, x, y) == 255;
      band |= alpha_at(icon, x, y) == 179;
    }
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(band);
}

// The committed files and the compiled-in pixels come from one drawing.
TEST(Icons, FilesHoldTheCompiledInPixels) {
  for (const auto& [file, pixels] :
       {std::pair{"icons/32x32.png", window_icon()}, {"icons/tray-template.png", tray_template_icon()}}) {
    QImage image(QString::fromUtf8(std::string(TOLVIN_SOURCE_DIR "/") + file));
    ASSERT_FALSE(image.isNull()) << file;
    // Converting to RGBA8888 gives scanlines the same R, G, B, A byte order as the compiled-in
    // buffer, so memcmp can compare them.
    image = image.convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(static_cast<std::uint32_t>(image.width()), pixels.width);
    ASSERT_EQ(static_cast<std::uint32_t>(image.height()), pixels.height);
    for (int y = 0; y < image.height(); ++y) {
      // Each row is fetched with constScanLine and only width*4 bytes are compared, so the test
      // does not depend on QImage's row stride.
      ASSERT_EQ(std::memcmp(image.constScanLine(y), &pixels.pixels[y * pixels.width * 4], pixels.width * 4),
                0)
          << file << " row " << y;
    }
  }
  // These icons have no compiled-in counterpart and are only checked to load.
  for (const auto* file : {"icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}) {
    EXPECT_FALSE(QImage(QString::fromUtf8(std::string(TOLVIN_SOURCE_DIR "/") + file)).isNull()) << file;
  }
}

TEST(SemVer, ParsesValidVersions) {
  const struct {
    const char* text;
    SemVer version;
  } cases[] = {
      {"1.2.1", {1, 2, 1, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.007", {10, 20, 30, "rc.1", "build.007"}},
      {"1.0.0-alpha-beta.0", {1, 0, 0, "alpha-beta.0", ""}},
      {"1.0.0+exp.sha.5114f85", {1, 0, 0, "", "exp.sha.5114f85"}},
  };
  for (const auto& [text, version] : cases) {
    const auto parsed = parse_semver(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, version) << text;
  }
}

TEST(SemVer, RefusesInvalidVersions) {
  // The rejected cases include missing or extra components, leading zeros, empty or leading-zero
  // pre-release identifiers, an empty build part, illegal characters, an overflowing component and
  // leading whitespace.
  for (const auto* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                           "1.2.3-a..b", "1.2.3-a_b", "1.2.-3", "99999999999999999999.0.0", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

}  // namespace
}  // namespace tolvin

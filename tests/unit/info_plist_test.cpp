// The bundle's Info.plist, rendered from packaging/macos/Info.plist.in at
// configure time, read back through the installer's own property-list reader.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/plist_util.h"

namespace ombrel {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string projectVersion() {
  const std::string cmake = slurp(std::string(OMBREL_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(\S+ VERSION ([0-9.]+))")));
  return m.size() > 1 ? m[1].str() : std::string();
}

TEST(InfoPlist, CarriesEveryKeyTheBundleNeeds) {
  const std::string bytes = slurp(std::string(OMBREL_BINARY_DIR) + "/generated/Info.plist");
  ASSERT_FALSE(bytes.empty());
  const std::optional<PlistValue> root = readPlist(bytes);
  ASSERT_TRUE(root && root->isDict());

  const struct {
    const char* key;
    std::string value;
  } strings[] = {
      {"CFBundleIdentifier", "local.ombrel.mailbox-installer"},
      {"CFBundleExecutable", "OmbrelMailboxInstaller"},
      {"CFBundleShortVersionString", projectVersion()},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleIconFile", "AppIcon"},
      {"CFBundleDevelopmentRegion", "zh_CN"},
      {"LSMinimumSystemVersion", "12.0"},
      {"LSApplicationCategoryType", "public.app-category.utilities"},
      {"CFBundleDisplayName", "Ombrel VM 信箱安装器"},
  };
  for (const auto& s : strings) EXPECT_EQ(plistDictString(*root, s.key), s.value) << s.key;
  // The build number (OMBREL_BUILD_NUMBER), not the marketing version again.
  const std::string build = plistDictString(*root, "CFBundleVersion").value_or("");
  EXPECT_TRUE(std::regex_match(build, std::regex("[1-9][0-9]*"))) << build;

  const PlistValue* hiDpi = root->get("NSHighResolutionCapable");
  ASSERT_NE(hiDpi, nullptr);
  EXPECT_EQ(hiDpi->type, PlistValue::Type::Boolean);
  EXPECT_TRUE(hiDpi->boolean);

  const PlistValue* localizations = root->get("CFBundleLocalizations");
  ASSERT_TRUE(localizations && localizations->isArray());
  ASSERT_EQ(localizations->items.size(), 1u);
  EXPECT_EQ(localizations->items[0].stringValue(), "zh_CN");
}

}  // namespace
}  // namespace ombrel

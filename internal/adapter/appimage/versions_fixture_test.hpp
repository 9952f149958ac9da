// Installs of one name at many versions, for the version, update and lifecycle tests.
#pragma once

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "internal/adapter/appimage/install_fixture_test.hpp"

namespace vendaro::appimage::testing {

class VersionsTest : public testing::InstallTest {
 protected:
  // Serves Tool at version v under its own URL; the body carries v so files differ.
  std::string Put(const std::string& v, bool with_icon = true) {
    std::map<std::string, std::string> files = {
        {"tool.desktop",
         "[Desktop Entry]\nName=Tool\nExec=AppRun\nIcon=tool\n"
         "X-AppImage-Version=" +
             v + "\n"},
        {"payload", v}};
    if (with_icon) files["usr/share/icons/hicolor/32x32/apps/tool.png"] = "png";
    std::string image = Image(files);
    bodies_[v] = image;
    return Serve("/v" + std::to_string(++serial_) + "/Tool.AppImage", std::move(image));
  }
  std::shared_ptr<Adapter> Mode(const std::string& conflict, int64_t kept = 2) {
    return New("user", emitter_, db_, "", kept, conflict, nullptr, providers_).value();
  }
  // Makes archived_at of an archived version an old, fixed time so that order is certain.
  void Age(const std::string& version, int day) {
    ASSERT_TRUE(db_->Exec("UPDATE appimage_versions SET archived_at = ? WHERE version = ?",
                          {fmt::format("2026-01-{:02d}T00:00:00Z", day), version}));
  }
  std::vector<std::string> Archived() {
    std::vector<std::string> out;
    const auto versions = backend_->ListVersions(Bg(), "Tool").value();
    for (const auto& v : versions) out.push_back(v.Version);
    return out;
  }
  std::string InstalledVersion() { return backend_->lookupInstalledFull("Tool").value().version; }
  // Tool is installed at version and can be started: its file is the image of that version,
  // executable, and its row and desktop entry lead to it.
  void ExpectLaunchable(const std::string& version) {
    auto row = backend_->lookupInstalledFull("Tool");
    ASSERT_TRUE(row) << row.error().What();
    EXPECT_EQ(row->version, version);
    struct stat st;
    ASSERT_EQ(::stat(row->appimagePath.c_str(), &st), 0) << row->appimagePath;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::ReadFile(row->appimagePath).value(), bodies_[version]);
    auto entry = fs::ReadFile(row->desktopFile);
    ASSERT_TRUE(entry) << row->desktopFile;
    EXPECT_THAT(*entry, ::testing::HasSubstr("Exec=env DESKTOPINTEGRATION=1 " + row->appimagePath));
    EXPECT_THAT(*entry, ::testing::HasSubstr("X-AppImage-Version=" + version + "\n"));
    for (const auto& icon : row->iconPaths) EXPECT_TRUE(Exists(icon)) << icon;
  }
  int serial_ = 0;
  std::map<std::string, std::string> bodies_;  // image by version
};

}  // namespace vendaro::appimage::testing

/*
 * Checks that AppImageExportsWith puts the exports tree under the default AppImages data directory
 * when no settings file exists, and under each scope's configured storage directory once one is
 * written.
 */
#include "cmd/common/entries.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::cmd {
namespace {

namespace fs = platform::fs;

// The publisher reads the AppImage entries from where the backend writes them: under the
// configured storage directory when there is one.
TEST(AppImageExportsTest, FollowTheConfiguredStorageDirectory) {
  // HOME and XDG_DATA_HOME point into the temporary root so that "~" and the default data
  // directory resolve there; the dirs send the user and system settings files there too.
  const std::string root = fs::MkdirTemp("", "cmd-entries-").value();
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", fs::Join(root, "data").c_str(), 1);
  const config::Dirs dirs{.system = fs::Join(root, "etc"), .user_config = fs::Join(root, "cfg")};

  // No appimage.toml exists yet, so the default under XDG_DATA_HOME applies.
  auto plain = AppImageExportsWith("user", dirs);
  ASSERT_TRUE(plain) << plain.error().What();
  EXPECT_EQ(plain->Applications, fs::Join(root, "data/AppImages/exports/share/applications"));

  ASSERT_TRUE(fs::MkdirAll(fs::Join(root, "cfg/velmora/vendaro"), 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(root, "cfg/velmora/vendaro/appimage.toml"),
                                  "storage_dir = \"~/My Apps\"\n", 0644));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(root, "etc"), 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(root, "etc/appimage.toml"),
                                  "storage_dir = \"/srv/apps\"\n", 0644));
  auto user = AppImageExportsWith("user", dirs);
  ASSERT_TRUE(user) << user.error().What();
  // The user setting "~/My Apps" expands against HOME, so with root /tmp/x this is /tmp/x/My
  // Apps/exports/share/applications.
  EXPECT_EQ(user->Applications, fs::Join(root, "My Apps/exports/share/applications"));
  EXPECT_EQ(user->Icons, fs::Join(root, "My Apps/exports/share/icons"));
  // Bin does not follow the storage directory: it stays at ~/.local/bin.
  EXPECT_EQ(user->Bin, fs::Join(root, ".local/bin"));
  auto system = AppImageExportsWith("system", dirs);
  ASSERT_TRUE(system) << system.error().What();
  // The system scope reads etc/appimage.toml, whose absolute path is used as given.
  EXPECT_EQ(system->Applications, "/srv/apps/exports/share/applications");
  EXPECT_TRUE(fs::RemoveAll(root));
}

}  // namespace
}  // namespace vendaro::cmd

/*
 * Checks, against a temporary installation, which version directory newestVersion picks and which
 * paths the three root lists give: with casks, with nothing installed, and with a Caskroom that
 * cannot be listed.
 */
#include "internal/adapter/brew/entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/adapter/brew/fake_brew_test.hpp"

namespace vendaro::brew {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeBrew;

// Sets the modification time of path to a fixed second.
void Touch(const fs::path& path, int second) {
  // Fixed times make the ordering exact rather than dependent on when each directory happened to
  // be created.
  fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + second)));
}

TEST(NewestVersionTest, LatestModifiedVersionDirectory) {
  FakeBrew tool;
  const auto cask = tool.Mkdir(".linuxbrew/Caskroom/app");
  Touch(tool.Mkdir(".linuxbrew/Caskroom/app/1.0"), 10);
  Touch(tool.Mkdir(".linuxbrew/Caskroom/app/2.0"), 30);
  Touch(tool.Mkdir(".linuxbrew/Caskroom/app/1.5"), 20);
  // The dot directory and the plain file are newer than every version, and the link points at one,
  // yet none of them may be chosen.
  Touch(tool.Mkdir(".linuxbrew/Caskroom/app/.metadata"), 99);
  Touch(tool.Put(".linuxbrew/Caskroom/app/9.0"), 99);
  fs::create_directory_symlink(cask / "1.0", cask / "latest");
  EXPECT_EQ(*newestVersion(cask.string()), "2.0");

  // Equal times: the earlier name stays.
  Touch(cask / "1.5", 30);
  // 1.5 and 2.0 now share second 30; 1.5 sorts first and is kept.
  EXPECT_EQ(*newestVersion(cask.string()), "1.5");

  const auto empty = tool.Mkdir(".linuxbrew/Caskroom/empty");
  tool.Put(".linuxbrew/Caskroom/empty/file");
  // A directory holding only a file has no version, which gives the empty text rather than an
  // error.
  EXPECT_EQ(*newestVersion(empty.string()), "");
  // Unlike a missing Caskroom for the root lists, a missing directory here is an error.
  EXPECT_FALSE(newestVersion((cask / "missing").string()));
}

TEST(RootsTest, EntriesIconsAndWatchedDirectories) {
  FakeBrew tool;
  const Layout& l = tool.layout();
  const std::string room = l.Caskroom();
  tool.Mkdir(".linuxbrew/share/applications");
  Touch(tool.Mkdir(".linuxbrew/Caskroom/zed/0.1"), 1);
  Touch(tool.Mkdir(".linuxbrew/Caskroom/zed/0.2"), 2);
  tool.Mkdir(".linuxbrew/Caskroom/alpha/3");
  // noversion holds only a dot directory, so it gets no version directory yet is still watched.
  // The stray file is no cask at all.
  tool.Mkdir(".linuxbrew/Caskroom/noversion/.metadata");
  tool.Put(".linuxbrew/Caskroom/stray-file");

  EXPECT_THAT(*caskVersionDirs(l), ElementsAre(room + "/alpha/3", room + "/zed/0.2"));
  EXPECT_THAT(*EntryRoots(l), ElementsAre(l.Applications(), room + "/alpha/3", room + "/zed/0.2"));
  EXPECT_THAT(*IconRoots(l),
              ElementsAre(l.Prefix() + "/share/icons", l.home + "/.local/share/icons",
                          room + "/alpha/3/share/icons", room + "/zed/0.2/share/icons"));
  EXPECT_THAT(*WatchDirs(l), ElementsAre(l.Applications(), room, room + "/alpha",
                                         room + "/noversion", room + "/zed"));
}

TEST(RootsTest, NothingInstalled) {
  FakeBrew tool;
  const Layout& l = tool.layout();
  // With neither the applications directory nor a Caskroom there are no entry roots, yet the
  // watched and icon directories are still listed.
  EXPECT_THAT(*EntryRoots(l), ElementsAre());
  EXPECT_THAT(*WatchDirs(l), ElementsAre(l.Applications(), l.Caskroom()));
  EXPECT_THAT(*IconRoots(l),
              ElementsAre(l.Prefix() + "/share/icons", l.home + "/.local/share/icons"));
  tool.Mkdir(".linuxbrew/share/applications");
  EXPECT_THAT(*EntryRoots(l), ElementsAre(l.Applications()));
}

TEST(RootsTest, UnreadableCaskroomIsAnError) {
  FakeBrew tool;
  // A Caskroom that is a file cannot be listed.
  tool.Put(".linuxbrew/Caskroom");
  // Opening a file as a directory fails with a not-a-directory error, which is not taken for
  // absence, so all three lists fail.
  EXPECT_FALSE(EntryRoots(tool.layout()));
  EXPECT_FALSE(IconRoots(tool.layout()));
  EXPECT_FALSE(WatchDirs(tool.layout()));
}

}  // namespace
}  // namespace vendaro::brew

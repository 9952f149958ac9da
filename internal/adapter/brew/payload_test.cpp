#include "internal/adapter/brew/payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/brew/fake_brew_test.hpp"
#include "internal/platform/fs/test_trees.hpp"

namespace vendaro::brew {
namespace {

namespace fs = std::filesystem;
using testing::FakeBrew;

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void SetMode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

TEST(RelaxedModeTest, AddsReadAndSearchForOthers) {
  struct Case {
    mode_t in, want;
  } cases[] = {
      {S_IFREG | 0600, 0604}, {S_IFREG | 0700, 0705},  {S_IFDIR | 0750, 0755},
      {S_IFREG | 0644, 0644}, {S_IFREG | 04700, 0705}, {S_IFREG | 0070, 0074},
  };
  for (const auto& c : cases) EXPECT_EQ(relaxedMode(c.in), c.want) << std::oct << c.in;
}

TEST(RelaxCaskPayloadsTest, ChangesOnlyWhatNeedsIt) {
  FakeBrew tool;
  const auto top = tool.Mkdir(".linuxbrew/Caskroom/app/1.0");
  const auto old = tool.Mkdir(".linuxbrew/Caskroom/app/0.9");
  const auto secret = tool.Put(".linuxbrew/Caskroom/app/1.0/App/data", "x");
  const auto tool_bin = tool.Put(".linuxbrew/Caskroom/app/1.0/App/run", "#!/bin/sh\n");
  const auto plain = tool.Put(".linuxbrew/Caskroom/app/1.0/README", "r");
  const auto old_file = tool.Put(".linuxbrew/Caskroom/app/0.9/data", "x");
  const auto outside = tool.dir() / "outside";
  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, top / "link");
  SetMode(top, 0755);
  SetMode(top / "App", 0750);
  SetMode(secret, 0600);
  SetMode(tool_bin, 0700);
  SetMode(plain, 0644);
  SetMode(outside, 0600);
  SetMode(old_file, 0600);
  fs::last_write_time(old, fs::file_time_type(std::chrono::seconds(1'600'000'000)));
  fs::last_write_time(top, fs::file_time_type(std::chrono::seconds(1'700'000'000)));

  RelaxResult r = RelaxCaskPayloads(tool.layout());
  ASSERT_TRUE(r.status) << r.status.error().What();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(ModeOf(top / "App"), 0755u);
  EXPECT_EQ(ModeOf(secret), 0604u);
  EXPECT_EQ(ModeOf(tool_bin), 0705u);
  EXPECT_EQ(ModeOf(plain), 0644u);
  EXPECT_EQ(ModeOf(outside), 0600u);
  EXPECT_EQ(ModeOf(old_file), 0600u);  // not the newest version

  // A second pass has nothing left to do.
  EXPECT_EQ(RelaxCaskPayloads(tool.layout()).count, 0);
}

TEST(RelaxCaskPayloadsTest, OnlyFilesOfTheHomebrewUserWithOneName) {
  FakeBrew tool;
  const auto top = tool.Mkdir(".linuxbrew/Caskroom/app/1.0");
  const auto root_file = tool.dir() / "shadow";
  { std::ofstream(root_file) << "secret"; }
  SetMode(root_file, 0600);
  ASSERT_EQ(::link(root_file.c_str(), (top / "hardlink").c_str()), 0);
  const auto own = tool.Put(".linuxbrew/Caskroom/app/1.0/own", "x");
  SetMode(own, 0600);
  const auto foreign = tool.Put(".linuxbrew/Caskroom/app/1.0/foreign", "x");
  SetMode(foreign, 0600);
  const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  SetMode(top, 0755);

  RelaxResult r = RelaxCaskPayloads(tool.layout());
  ASSERT_TRUE(r.status) << r.status.error().What();
  EXPECT_EQ(ModeOf(root_file), 0600u);
  EXPECT_EQ(ModeOf(top / "fifo"), 0600u);
  EXPECT_EQ(ModeOf(own), 0604u);
  if (can_chown) {
    EXPECT_EQ(ModeOf(foreign), 0600u);
  }
  EXPECT_EQ(r.count, can_chown ? 1 : 2);
}

TEST(RelaxCaskPayloadsTest, NoCaskroomChangesNothing) {
  FakeBrew tool;
  RelaxResult r = RelaxCaskPayloads(tool.layout());
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.count, 0);
}

TEST(RelaxCaskPayloadsTest, LinksOnTheWayAreNotFollowed) {
  FakeBrew tool;
  // The Homebrew user points the Caskroom at a tree of someone else.
  const auto elsewhere = tool.dir() / "elsewhere";
  fs::create_directories(elsewhere / "victim" / "keys");
  { std::ofstream(elsewhere / "victim" / "keys" / "key") << "k"; }
  SetMode(elsewhere / "victim" / "keys" / "key", 0600);
  fs::create_directories(tool.layout().Prefix());
  fs::create_directory_symlink(elsewhere, tool.layout().Caskroom());

  RelaxResult r = RelaxCaskPayloads(tool.layout());
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(ModeOf(elsewhere / "victim" / "keys" / "key"), 0600u);
}

// The Homebrew user may change an entry of a cask between the pass's look at it and its
// open: a directory or file swapped for a link is not followed, and the pass (and with it
// the publish of every backend's entries) goes on with the rest.
TEST(RelaxCaskPayloadsTest, AnEntrySwappedForALinkIsPassedOver) {
  for (const char* swapped : {"a-dir", "a-file"}) {
    SCOPED_TRACE(swapped);
    FakeBrew tool;
    const auto top = tool.Mkdir(".linuxbrew/Caskroom/app/1.0");
    tool.Mkdir(".linuxbrew/Caskroom/app/1.0/a-dir");
    tool.Put(".linuxbrew/Caskroom/app/1.0/a-file", "x");
    const auto other = tool.Put(".linuxbrew/Caskroom/app/1.0/other", "x");
    const auto victim = tool.Put("victim", "k");
    SetMode(victim, 0600);
    SetMode(other, 0600);
    SetMode(top, 0755);

    RelaxResult r = relaxCaskPayloads(tool.layout(), [&](const std::string& path) {
      if (fs::path(path) != top / swapped) return;
      fs::remove_all(path);
      fs::create_symlink(victim, path);
    });
    EXPECT_TRUE(r.status) << r.status.error().What();
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_EQ(ModeOf(other), 0604u);
  }
}

// The Homebrew user may nest directories as deep as they like: the pass goes down a bounded
// number of levels and leaves what lies deeper as it is, so it neither runs out of stack nor
// holds descriptors for every level, and the publish it is part of still goes on.
TEST(RelaxCaskPayloadsTest, ATreeNestedDeeperThanThePassGoesIsLeftBelowTheBound) {
  FakeBrew tool;
  const auto top = tool.Mkdir(".linuxbrew/Caskroom/app/1.0");
  ASSERT_TRUE(platform::fs::testing::MakeDeepTree(top.string(), 4000));
  SetMode(top / "d", 0700);
  RelaxResult r;
  ASSERT_TRUE(
      platform::fs::testing::RunOnSmallStack([&] { r = RelaxCaskPayloads(tool.layout()); }));
  EXPECT_TRUE(r.status) << r.status.error().What();
  EXPECT_EQ(ModeOf(top / "d"), 0705u);
  EXPECT_TRUE(platform::fs::testing::RemoveDeepTree(top.string()));
}

}  // namespace
}  // namespace vendaro::brew

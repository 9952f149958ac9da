// A publish killed at each of its steps: every icon link, entry and stale file stands as the
// old publish left it or as the new one makes it, never missing or half written, and a fresh
// publish on the same trees finishes the change and leaves nothing staged behind. What stands
// at a staging path and is not ours is never replaced or removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/adapter/xdg/icons.hpp"
#include "internal/adapter/xdg/publisher.hpp"
#include "internal/adapter/xdg/test_support.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/child_wait.hpp"

namespace vendaro::xdg {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using testing::Entry;
using ::testing::Eq;
using ::testing::Field;
using ::testing::HasSubstr;
using testing::Tree;

const std::string kApps = "share/applications/";
const std::string kIcon = "hicolor/48x48/apps/app.png";

// app.desktop and stale.desktop of nix, published from the icon tree old-icons; the new
// state has app.desktop changed, stale.desktop gone and the icons in new-icons.
class PublishCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // The old state published in a tree of its own, and the sources changed to the new one.
  void Fresh() {
    tree_ = std::make_unique<Tree>();
    t().Write("nix/bin/app", "", true);
    for (const std::string icons : {"nix/old-icons/", "nix/new-icons/"}) {
      t().Write(icons + kIcon, "png");
      t().Write(icons + "hicolor/index.theme", "[Icon Theme]\n");
    }
    t().Write("nix/old-icons/hicolor/48x48/apps/stale.png", "png");
    t().Write("nix/apps/app.desktop", Entry("Old", "app", "app"));
    t().Write("nix/apps/stale.desktop", Entry("Stale", "app", "stale"));
    Publish(OldSource());
    old_app_ = *t().Read(kApps + "app.desktop");
    old_stale_ = *t().Read(kApps + "stale.desktop");
    t().Write("nix/apps/app.desktop", Entry("New", "app", "app"));
    ::unlink(t().Path("nix/apps/stale.desktop").c_str());
  }

  Source Nix(const std::string& icons) const {
    Source s;
    s.Backend = "nix";
    s.AppDirs = {t().Path("nix/apps")};
    s.IconDirs = {t().Path(icons)};
    s.BinDir = t().Path("nix/bin");
    return s;
  }
  Source OldSource() const { return Nix("nix/old-icons"); }
  Source NewSource() const { return Nix("nix/new-icons"); }
  std::string Share() const { return t().Path("share"); }
  std::string Target(const std::string& icons, const std::string& rel) const {
    return t().Path(icons + rel);
  }

  // The record store on a connection of its own, closed again before any fork.
  xdg::Result Publish(const Source& source) {
    auto db = storage::Open(t().Path("state/state.db"));
    EXPECT_TRUE(db) << db.error().What();
    if (!db) return {};
    auto res = Generate(Share(), {source}, *NewDBRecordStore(*db));
    EXPECT_TRUE(res) << res.error().What();
    (void)(*db)->Close();
    return res.value_or(xdg::Result{});
  }
  Record Recorded() {
    auto db = storage::Open(t().Path("state/state.db"));
    if (!db) return {};
    auto rec = NewDBRecordStore(*db)->Load(Share());
    (void)(*db)->Close();
    return rec.value_or(Record{});
  }

  // Publishes the new state in a child process that kills itself with SIGKILL at the first
  // step for which stop says so; the name of that step, or nothing when the publish ended.
  std::optional<std::string> KilledAt(const std::function<bool(std::string_view)>& stop) {
    const std::string told = t().Path("step");
    std::filesystem::remove(told);
    const pid_t child = ::fork();
    if (child == 0) {
      auto db = storage::Open(t().Path("state/state.db"));
      if (!db) ::_exit(3);
      auto res = generate(Share(), {NewSource()}, *NewDBRecordStore(*db), [&](std::string_view s) {
        if (!stop(s)) return;
        std::ofstream(told) << s;
        ::kill(::getpid(), SIGKILL);
      });
      ::_exit(res ? 0 : 1);
    }
    const auto ended = testkit::WaitChild(child, testkit::Bound(testkit::kProcessBound));
    EXPECT_TRUE(ended.has_value()) << "the child did not end";
    const int status = ended.value_or(0);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the publish failed";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return std::nullopt;
    return t().Read("step").value_or("");
  }

  // The hidden files below the published trees: staged and temporary ones.
  std::set<std::string> Hidden() const {
    std::set<std::string> out;
    for (const char* dir : {"share/applications", "share/icons"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(t().Path(dir), ec)) {
        if (e.path().filename().string().starts_with(".")) out.insert(e.path().string());
      }
    }
    return out;
  }

  Tree& t() const { return *tree_; }
  std::unique_ptr<Tree> tree_;
  std::string old_app_, old_stale_;
};

TEST_F(PublishCrashTest, AKillAtAnyStepLeavesEachFileOldOrNewAndTheNextPublishFinishes) {
  const std::string icon = "share/icons/" + kIcon;
  const std::string stale_icon = "share/icons/hicolor/48x48/apps/stale.png";
  const std::string index = "share/icons/hicolor/index.theme";
  std::set<std::string> reached;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("kill at step " + std::to_string(k));
    if (k > 1) Fresh();
    int n = 0;
    const auto step = KilledAt([&n, k](std::string_view) { return ++n == k; });
    if (!step) break;
    reached.insert(*step);
    SCOPED_TRACE("after " + *step);

    // Every file is old or new, and whole.
    ASSERT_TRUE(t().IsLink(icon)) << "the icon link is missing";
    EXPECT_THAT(t().LinkTarget(icon),
                AnyOf(Target("nix/old-icons/", kIcon), Target("nix/new-icons/", kIcon)));
    EXPECT_EQ(t().LinkTarget(index), Target("nix/old-icons/", "hicolor/index.theme"));
    const auto app = t().Read(kApps + "app.desktop");
    ASSERT_TRUE(app) << "the entry is missing";
    if (t().Exists(kApps + "stale.desktop")) {
      EXPECT_EQ(*t().Read(kApps + "stale.desktop"), old_stale_);
    }
    if (t().Exists(stale_icon)) {
      EXPECT_EQ(t().LinkTarget(stale_icon),
                Target("nix/old-icons/", "hicolor/48x48/apps/stale.png"));
    }

    // A restart, then the next publish.
    ASSERT_TRUE(RemoveLeftovers(Share()));
    Publish(NewSource());
    EXPECT_EQ(t().LinkTarget(icon), Target("nix/new-icons/", kIcon));
    const std::string new_app = *t().Read(kApps + "app.desktop");
    EXPECT_THAT(new_app, HasSubstr("Name=New\n"));
    EXPECT_THAT(*app, AnyOf(Eq(old_app_), Eq(new_app)));
    EXPECT_FALSE(t().Exists(kApps + "stale.desktop"));
    EXPECT_FALSE(t().Exists(stale_icon));
    EXPECT_THAT(Hidden(), ::testing::IsEmpty());
    // The record holds what stands there now and nothing staged.
    const Record rec = Recorded();
    EXPECT_TRUE(rec.settled);
    std::set<std::string> paths;
    for (const auto& [rel, fps] : rec.paths) {
      paths.insert(rel);
      EXPECT_EQ(fps.size(), 1u) << rel;
    }
    EXPECT_EQ(paths, (std::set<std::string>{"applications/app.desktop", "icons/" + kIcon,
                                            "icons/hicolor/index.theme"}));
  }
  EXPECT_EQ(reached,
            (std::set<std::string>{"record pending", "icon staged", "icon linked", "entry staged",
                                   "entry written", "removed", "record final"}));
}

TEST_F(PublishCrashTest, WhatStandsAtAStagingPathAndIsNotOursStays) {
  const std::string icon = "share/icons/" + kIcon;
  const std::string staging = "share/icons/" + stagingPath(kIcon);
  struct Case {
    const char* name;
    bool killed_first;  // a publish killed once the new link was staged left it there
    bool link;          // other software put a link there, else a file
  };
  const Case cases[] = {
      {"file of other software", false, false},
      {"link of other software", false, true},
      {"our staged link, replaced by a file since", true, false},
      {"our staged link, replaced by another link since", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.killed_first) {
      ASSERT_EQ(KilledAt([](std::string_view s) { return s == "icon staged"; }), "icon staged");
      ASSERT_TRUE(t().IsLink(staging));
      ::unlink(t().Path(staging).c_str());
    }
    const std::string theirs = t().Path("elsewhere/app.png");
    if (c.link) {
      t().Link(theirs, staging);
    } else {
      t().Write(staging, "theirs");
    }

    // The old link stays while the staging path is taken; the rest of the publish goes on.
    for (int i = 0; i < 2; ++i) {
      const xdg::Result res = Publish(NewSource());
      EXPECT_THAT(res.Skipped, Contains(Field(&Skipped::Path, t().Path(staging))));
      EXPECT_EQ(t().LinkTarget(icon), Target("nix/old-icons/", kIcon));
      EXPECT_THAT(*t().Read(kApps + "app.desktop"), HasSubstr("Name=New\n"));
      if (c.link) {
        EXPECT_EQ(t().LinkTarget(staging), theirs);
      } else {
        EXPECT_EQ(t().Read(staging), "theirs");
      }
    }
    // Nor is it pruned once the icon is no longer wanted.
    t().Write("nix/apps/app.desktop", Entry("New", "app"));
    Publish(NewSource());
    EXPECT_FALSE(t().Exists(icon));
    EXPECT_TRUE(t().Exists(staging));

    // Once it is gone, the link is replaced.
    ::unlink(t().Path(staging).c_str());
    t().Write("nix/apps/app.desktop", Entry("New", "app", "app"));
    Publish(OldSource());
    Publish(NewSource());
    EXPECT_EQ(t().LinkTarget(icon), Target("nix/new-icons/", kIcon));
    EXPECT_THAT(Hidden(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace vendaro::xdg

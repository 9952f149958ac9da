/*
 * Tests of the desktop-entry publisher. Each test builds a throwaway Tree of backend directories,
 * runs Generate or one of its steps, and checks three things: what lands under share/applications
 * and share/icons, what the result reports as Written, Skipped, Taken or Duplicates, and what a
 * later run prunes. Many tests call Generate twice with the same t.Record(), so the second run
 * sees what the first recorded. That record is what lets a run tell its own files from those of
 * other programs. The last tests drive Publisher with a fake update-desktop-database script placed
 * first on PATH.
 */
#include "internal/adapter/xdg/publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/adapter/xdg/test_support.hpp"
#include "internal/adapter/xdg/walk.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/testkit/bound.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::xdg {
namespace {

using testing::Backend;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::Tree;

// The directory every test publishes into; Generate creates its applications subdirectory even
// when there is nothing to publish.
std::string Share(const Tree& t) { return t.Path("share"); }

// Both sources export firefox.desktop. brew is listed first and keeps the plain id, while nix's
// copy goes to suffixID("firefox.desktop", "nix") and each of its Name values gains " (Nix)" from
// label.
TEST(GenerateTest, DuplicateIdGetsTheLosersNameAndLabel) {
  Tree t;
  for (const char* b : {"brew", "nix"}) {
    // The third argument makes the file executable, which binIn needs before it accepts the
    // program for Exec.
    t.Write(std::string(b) + "/bin/firefox", "", true);
    t.Write(std::string(b) + "/apps/firefox.desktop",
            "[Desktop Entry]\nType=Application\nName=Firefox\nName[de]=Feuerfuchs\nExec=firefox\n");
  }
  // The order of the sources decides the winner: swapping them would make nix the winner and brew
  // the loser.
  auto res = Generate(Share(t), {Backend(t, "brew"), Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("firefox.desktop", "firefox-nix.desktop"));
  ASSERT_EQ(res->Duplicates.size(), 1u);
  const Duplicate& d = res->Duplicates[0];
  EXPECT_EQ(d.ID, "firefox.desktop");
  EXPECT_EQ(d.Winner, "brew");
  EXPECT_EQ(d.Loser, "nix");
  EXPECT_EQ(d.LoserID, "firefox-nix.desktop");

  // In the winner's entry, Exec is rewritten to the program's full path in the backend's bin
  // directory and the backend key is appended. The localized Name[de] is left unchanged.
  EXPECT_EQ(*t.Read("share/applications/firefox.desktop"),
            "[Desktop Entry]\nType=Application\nName=Firefox\nName[de]=Feuerfuchs\nExec=" +
                t.Path("brew/bin/firefox") + "\nX-Velmora-Backend=brew\n");
  EXPECT_EQ(*t.Read("share/applications/firefox-nix.desktop"),
            "[Desktop Entry]\nType=Application\nName=Firefox (Nix)\nName[de]=Feuerfuchs (Nix)\n"
            "Exec=" +
                t.Path("nix/bin/firefox") + "\nX-Velmora-Backend=nix\n");
}

// Two application directories of one backend export the same id, so only one entry may be
// published under it.
TEST(GenerateTest, SameIdTwiceInOneBackend) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  Source nix = Backend(t, "nix");
  // a comes before b in AppDirs.
  nix.AppDirs = {t.Path("nix/a"), t.Path("nix/b")};
  // b's entry is written before a's, yet a's entry is published, so the order of AppDirs decides
  // and not the order the files were written in.
  t.Write("nix/b/app.desktop", Entry("B", "app"));

  // The first one published: the second is skipped.
  t.Write("nix/a/app.desktop", Entry("A", "app"));
  auto res = Generate(Share(t), {nix}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("app.desktop"));
  ASSERT_EQ(res->Skipped.size(), 1u);
  EXPECT_EQ(res->Skipped[0].Path, t.Path("nix/b/app.desktop"));
  EXPECT_EQ(res->Skipped[0].Reason, "id already published by this backend");
  EXPECT_THAT(*t.Read("share/applications/app.desktop"), HasSubstr("Name=A\n"));

  // The first one failed to rewrite: the second is published under the id.
  t.Write("nix/a/app.desktop", Entry("A", "missing"));
  res = Generate(Share(t), {nix}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("app.desktop"));
  ASSERT_EQ(res->Skipped.size(), 1u);
  EXPECT_EQ(res->Skipped[0].Reason, "Exec: exec program not in backend: missing");
  EXPECT_THAT(*t.Read("share/applications/app.desktop"), HasSubstr("Name=B\n"));
}

// The entry is published once, then its program disappears from the backend.
TEST(GenerateTest, EntryLosingItsProgramIsSkippedAndPruned) {
  Tree t;
  t.Write("nix/bin/tool", "", true);
  t.Write("nix/apps/tool.desktop", Entry("Tool", "tool"));
  ASSERT_TRUE(Generate(Share(t), {Backend(t, "nix")}, t.Record()));
  ASSERT_TRUE(t.Exists("share/applications/tool.desktop"));

  ::unlink(t.Path("nix/bin/tool").c_str());
  // The record holds tool.desktop unchanged since it was written, so once the entry can no longer
  // be rewritten the file is pruned as well as the entry being skipped.
  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, IsEmpty());
  ASSERT_EQ(res->Skipped.size(), 1u);
  EXPECT_EQ(res->Skipped[0].Reason, "Exec: exec program not in backend: tool");
  EXPECT_FALSE(t.Exists("share/applications/tool.desktop"));
}

// Nothing the record does not hold is removed: not an entry that carries the backend key (a
// copy carries it too), not a link, dangling or not.
TEST(GenerateTest, NothingUnrecordedIsPruned) {
  // Every file here is placed directly in the share directory, never by a publish, so the record
  // never holds any of them.
  Tree t;
  const std::string apps = "share/applications/";
  t.Write(apps + "foreign.desktop", Entry("Foreign", "/usr/bin/foreign"));
  t.Write(apps + "copy.desktop", Entry("Old", "/x") + "X-Velmora-Backend=nix\n");
  t.Write(apps + "mention.desktop", "[Desktop Entry]\nComment=X-Velmora-Backend=nix\n");
  t.Write(apps + "notes.txt", "X-Velmora-Backend=nix\n");
  t.Write("elsewhere/real.desktop", Entry("Real", "/x") + "X-Velmora-Backend=nix\n");
  t.Link(t.Path("elsewhere/real.desktop"), apps + "link.desktop");
  t.Link(t.Path("unmounted/gone.desktop"), apps + "dangling.desktop");
  // Opening a FIFO for reading blocks until a writer appears, so a publish that opened it to
  // compare contents would hang this test.
  ASSERT_EQ(::mkfifo(t.Path(apps + "fifo.desktop").c_str(), 0644), 0);
  t.Mkdir(apps + "dir.desktop");

  // Generate with no sources claims nothing. Run 0 starts from an empty record, and run 1 uses the
  // record run 0 saved.
  for (int run = 0; run < 2; ++run) {  // before the record is settled, and after
    auto res = Generate(Share(t), {}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_TRUE(t.Exists(apps + "foreign.desktop"));
    EXPECT_TRUE(t.Exists(apps + "copy.desktop"));
    EXPECT_TRUE(t.Exists(apps + "mention.desktop"));
    EXPECT_TRUE(t.Exists(apps + "notes.txt"));
    EXPECT_TRUE(t.IsLink(apps + "link.desktop"));
    EXPECT_TRUE(t.Exists("elsewhere/real.desktop"));
    // The dangling link's target is checked rather than whether the link exists, because an
    // existence check that follows links would report false even if the link were left untouched.
    EXPECT_EQ(t.LinkTarget(apps + "dangling.desktop"), t.Path("unmounted/gone.desktop"));
    EXPECT_TRUE(t.Exists(apps + "fifo.desktop"));  // neither opened nor removed
    EXPECT_TRUE(t.Exists(apps + "dir.desktop"));
  }
}

// What stands at an entry's name after a publish: text for a file, "-> target" for a link.
std::string StandingAt(const Tree& t, const std::string& rel) {
  // The link test comes first, so a dangling link still reports its target instead of "(nothing)".
  if (t.IsLink(rel)) return "-> " + t.LinkTarget(rel);
  return t.Read(rel).value_or("(nothing)");
}

// Only the publisher's own file, unchanged since it wrote it, is replaced and pruned. A file
// edited in place, or a link put at its name, is another program's from then on: it stays as
// it is and the entry is published under a name of its own. A copy that an administrator
// made and edited stays too, though it carries the backend key.
TEST(GenerateTest, OnlyOurOwnUnchangedEntryIsReplacedAndPruned) {
  // The path of the published entry; each case changes what stands there between the two
  // publishes.
  const std::string zz = "share/applications/zz.desktop";
  struct Case {
    const char* name;
    // It runs after the first publish and after my-zed.desktop has been made, so it never touches
    // that copy.
    std::function<void(Tree&)> change;  // what another program does after the first publish
    // True only for the case where zz.desktop is left exactly as the publisher wrote it.
    bool ours;                          // zz.desktop is still the publisher's
  } cases[] = {
      {"unchanged", [](Tree&) {}, true},
      {"edited in place", [&](Tree& t) { t.Write(zz, *t.Read(zz) + "NoDisplay=true\n"); }, false},
      {"replaced by a live link",
       [&](Tree& t) {
         t.Write("elsewhere/zz.desktop", Entry("Theirs", "/usr/bin/theirs"));
         ::unlink(t.Path(zz).c_str());
         // The live link points at a different entry, so StandingAt reports "->
         // <tree>/elsewhere/zz.desktop".
         t.Link(t.Path("elsewhere/zz.desktop"), zz);
       },
       false},
      {"replaced by a dangling link",
       [&](Tree& t) {
         ::unlink(t.Path(zz).c_str());
         // The target does not exist, so this link dangles from the moment it is made.
         t.Link(t.Path("unmounted/zz.desktop"), zz);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Tree for each case, so no case's record or files carry over to the next.
    Tree t;
    t.Write("nix/bin/zz", "", true);
    t.Write("nix/apps/zz.desktop", Entry("ZZ", "zz"));
    ASSERT_TRUE(Generate(Share(t), {Backend(t, "nix")}, t.Record()));
    // An administrator's copy: the published text with "Name=ZZ" (7 characters) replaced by
    // "Name=My Zed". It still carries the backend key but sits at a name the record does not hold.
    std::string copy = *t.Read(zz);
    copy.replace(copy.find("Name=ZZ"), 7, "Name=My Zed");
    t.Write("share/applications/my-zed.desktop", copy);
    c.change(t);
    // Captured before the second publish, so the later checks can show that the publish left it
    // byte for byte.
    const std::string theirs = StandingAt(t, zz);

    // The export changes, so a replaced zz.desktop would show "Name=ZZ2".
    t.Write("nix/apps/zz.desktop", Entry("ZZ2", "zz"));
    auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    if (c.ours) {
      EXPECT_THAT(res->Written, ElementsAre("zz.desktop"));
      EXPECT_THAT(res->Taken, IsEmpty());
      EXPECT_THAT(*t.Read(zz), HasSubstr("Name=ZZ2\n"));
    } else {
      // The name is held by someone else, so the entry goes to suffixID's name and Taken reports
      // the plain id it could not use.
      EXPECT_THAT(res->Written, ElementsAre("zz-nix.desktop"));
      ASSERT_EQ(res->Taken.size(), 1u);
      EXPECT_EQ(res->Taken[0].ID, "zz.desktop");
      EXPECT_EQ(StandingAt(t, zz), theirs);
      EXPECT_THAT(*t.Read("share/applications/zz-nix.desktop"), HasSubstr("Name=ZZ2 (Nix)\n"));
    }

    // The export is gone: only what the publisher wrote goes.
    ::unlink(t.Path("nix/apps/zz.desktop").c_str());
    // The export is gone, so the record's entries are pruned. Only zz.desktop in the unchanged
    // case, and zz-nix.desktop, are files the publisher wrote and still finds as written.
    res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(StandingAt(t, zz), c.ours ? "(nothing)" : theirs);
    EXPECT_FALSE(t.Exists("share/applications/zz-nix.desktop"));
    EXPECT_EQ(*t.Read("share/applications/my-zed.desktop"), copy);
  }
}

// A menu editor hides an entry of the system's share directory for one user by writing a
// copy of it, marked hidden, under the same name in the user's own directory. The user
// daemon publishes into that directory and must leave the copy alone, whether it was there
// before the user daemon's first publish or came later.
TEST(GenerateTest, AMenuEditorsHidingCopyInTheUsersDirectoryStays) {
  // true puts the hiding copy in place before the first publish; false adds it after the record
  // holds the publish.
  for (const bool before_first : {true, false}) {
    SCOPED_TRACE(before_first ? "before the first publish" : "after it");
    Tree t;
    const std::string hidden = "share/applications/zz.desktop";
    // The copy carries the backend key and would publish at zz.desktop, yet no source exports zz,
    // so only the record could make it the publisher's.
    const std::string copy = Entry("ZZ", "/nix/var/nix/profiles/default/bin/zz") +
                             "X-Velmora-Backend=nix\nNoDisplay=true\n";
    t.Write("nix/bin/app", "", true);
    t.Write("nix/apps/app.desktop", Entry("App", "app"));
    if (before_first) t.Write(hidden, copy);
    ASSERT_TRUE(Generate(Share(t), {Backend(t, "nix")}, t.Record()));
    if (!before_first) t.Write(hidden, copy);
    // Two runs, so the record saved by the first of them cannot make the copy prunable on the
    // second.
    for (int run = 0; run < 2; ++run) {
      auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
      ASSERT_TRUE(res) << res.error().What();
      EXPECT_THAT(res->Written, ElementsAre("app.desktop"));
      EXPECT_EQ(StandingAt(t, hidden), copy);
    }
  }
}

// Before the publisher has a record, an entry that carries the backend key and is exactly what
// would be written at its name now (its icon named by path included) is taken in; any other
// is another program's.
TEST(GenerateTest, TheFirstPublishWithARecordTakesInOnlyExactlyWhatItWouldWrite) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  // The third argument is the Icon value. "loose" is found in the backend's pixmaps directory, so
  // the published text names it by full path, and the taken-in file must match that path too.
  t.Write("nix/apps/same.desktop", Entry("Same", "app", "loose"));
  t.Write("nix/apps/pixmaps/loose.png", "png");
  t.Write("nix/apps/differs.desktop", Entry("Differs", "app"));
  // What an earlier version of the publisher left, without a record.
  {
    // This Generate writes into t's share directory but saves its record in another tree, so
    // t.Record() still holds nothing afterwards.
    Tree before;
    ASSERT_TRUE(Generate(Share(t), {Backend(t, "nix")}, before.Record()));
  }
  const std::string differs = "share/applications/differs.desktop";
  std::string old = *t.Read(differs);
  // "Name=Differs" is 12 characters. After the replacement the file carries the backend key but
  // differs from what a publish would write now.
  old.replace(old.find("Name=Differs"), 12, "Name=Older");
  t.Write(differs, old);

  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  // same.desktop matches exactly and is taken in silently: it is written but not reported in
  // Taken. differs.desktop counts as another program's, so its entry goes to differs-nix.desktop.
  EXPECT_THAT(res->Written, ElementsAre("differs-nix.desktop", "same.desktop"));
  ASSERT_EQ(res->Taken.size(), 1u);
  EXPECT_EQ(res->Taken[0].ID, "differs.desktop");
  EXPECT_EQ(*t.Read(differs), old);

  ::unlink(t.Path("nix/apps/same.desktop").c_str());
  ::unlink(t.Path("nix/apps/differs.desktop").c_str());
  // Both exports are removed. The taken-in same.desktop and the renamed differs-nix.desktop are
  // pruned, and the foreign differs.desktop is left as it is.
  res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_FALSE(t.Exists("share/applications/same.desktop"));
  EXPECT_FALSE(t.Exists("share/applications/differs-nix.desktop"));
  EXPECT_EQ(*t.Read(differs), old);
}

// A record store whose saves fail after the first, as when the process ends in the middle of
// a publish: what was written is on disk, the publish's end is not recorded.
class CutShort : public RecordStore {
 public:
  // Wraps another store and forwards to it. Only Save is changed.
  explicit CutShort(RecordStore& inner) : inner_(inner) {}
  platform::Result<Record> Load(const std::string& share) override { return inner_.Load(share); }
  platform::Status Save(const std::string& share, const Record& record) override {
    // saves_ counts every call. The first call reaches the inner store, and every later call fails
    // with "killed" without saving.
    if (++saves_ > 1) return platform::Fail("killed");
    return inner_.Save(share, record);
  }

 private:
  RecordStore& inner_;
  int saves_ = 0;
};

TEST(GenerateTest, APublishCutShortLeavesWhatItWroteOurs) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  t.Write("nix/apps/a.desktop", Entry("A", "app"));
  // A full publish with the plain store, so the record already holds a.desktop before the
  // cut-short run.
  ASSERT_TRUE(Generate(Share(t), {Backend(t, "nix")}, t.Record()));

  t.Write("nix/apps/a.desktop", Entry("A2", "app"));
  t.Write("nix/apps/b.desktop", Entry("B", "app"));
  CutShort cut(t.Record());
  // The run fails, yet its writes stay on disk: a.desktop shows the new name and b.desktop exists.
  ASSERT_FALSE(Generate(Share(t), {Backend(t, "nix")}, cut));
  EXPECT_THAT(*t.Read("share/applications/a.desktop"), HasSubstr("Name=A2\n"));
  ASSERT_TRUE(t.Exists("share/applications/b.desktop"));

  t.Write("nix/apps/a.desktop", Entry("A3", "app"));
  ::unlink(t.Path("nix/apps/b.desktop").c_str());
  // With the plain store again, a.desktop is still replaced and b.desktop, written by the run that
  // was cut short, is pruned. Both are still recognized as the publisher's.
  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("a.desktop"));
  EXPECT_THAT(*t.Read("share/applications/a.desktop"), HasSubstr("Name=A3\n"));
  EXPECT_FALSE(t.Exists("share/applications/b.desktop"));
}

TEST(RemoveLeftoversTest, OnlyTheTemporaryFilesOfAPublishGo) {
  Tree t;
  const std::string apps = "share/applications/";
  // With no applications directory there is nothing to remove, and that counts as success.
  ASSERT_TRUE(RemoveLeftovers(Share(t)));  // no applications directory yet
  // ".xdg-" followed by six characters, the form of writeEntry's temporary file, is the only name
  // removed here.
  t.Write(apps + ".xdg-Ab12Cd", "cut short");
  // Five characters after ".xdg-", so the file is kept.
  t.Write(apps + ".xdg-notes", "another program's");
  // Seven characters after ".xdg-", so the file is kept.
  t.Write(apps + ".xdg-Ab12Cde", "");
  t.Write(apps + "zz.desktop", "");
  // A link and a directory with a six-character name are kept too: only regular files of that form
  // go.
  t.Link(t.Path("elsewhere"), apps + ".xdg-Zz99Yy");
  t.Mkdir(apps + ".xdg-Qq11Ww");
  ASSERT_TRUE(RemoveLeftovers(Share(t)));
  EXPECT_FALSE(t.Exists(apps + ".xdg-Ab12Cd"));
  for (const char* kept :
       {".xdg-notes", ".xdg-Ab12Cde", "zz.desktop", ".xdg-Zz99Yy", ".xdg-Qq11Ww"})
    EXPECT_TRUE(t.Exists(apps + kept)) << kept;
}

TEST(GenerateTest, IconsLinkedOrNamedByPath) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  // "themed" exists in the backend's hicolor theme directory. It is linked into share/icons and
  // counted in Icons, and the Icon value stays the bare name.
  t.Write("nix/apps/themed.desktop", Entry("Themed", "app", "themed"));
  t.Write("nix/icons/hicolor/48x48/apps/themed.png", "png");
  // "loose" exists only under pixmaps, so Icon becomes its full path and IconPaths counts it.
  t.Write("nix/apps/loose.desktop", Entry("Loose", "app", "loose"));
  t.Write("nix/apps/pixmaps/loose.png", "png");
  // An absolute Icon is copied as it stands and counted in neither total, which is why both totals
  // are 1.
  t.Write("nix/apps/abs.desktop", Entry("Abs", "app", "/opt/abs.png"));

  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->Icons, 1);
  EXPECT_EQ(res->IconPaths, 1);
  EXPECT_THAT(*t.Read("share/applications/themed.desktop"), HasSubstr("\nIcon=themed\n"));
  EXPECT_THAT(*t.Read("share/applications/loose.desktop"),
              HasSubstr("\nIcon=" + t.Path("nix/apps/pixmaps/loose.png") + "\n"));
  EXPECT_THAT(*t.Read("share/applications/abs.desktop"), HasSubstr("\nIcon=/opt/abs.png\n"));
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/48x48/apps/themed.png"),
            t.Path("nix/icons/hicolor/48x48/apps/themed.png"));
}

// The entry list groups paths by depth, then by byte order within a depth; readme.txt is left out
// because it lacks the .desktop suffix.
TEST(EntryFilesTest, DepthOrderAndMissingRoot) {
  Tree t;
  for (const char* rel : {"apps/z.desktop", "apps/a/b.desktop", "apps/a/b/c.desktop",
                          "apps/a/b/c/deep.desktop", "apps/m.desktop", "apps/readme.txt"})
    t.Write(rel, "");
  // The dangling link is listed because it is judged by its own name and type, not by its target.
  t.Link("nowhere", "apps/link.desktop");
  auto got = entryFiles(t.Path("apps"));
  ASSERT_TRUE(got) << got.error().What();
  const std::string a = t.Path("apps");
  // Depth 0 comes first: "link" < "m" < "z" in byte order. Then a/b.desktop at depth 1, then
  // a/b/c.desktop at depth 2.
  EXPECT_THAT(got->paths, ElementsAre(a + "/link.desktop", a + "/m.desktop", a + "/z.desktop",
                                      a + "/a/b.desktop", a + "/a/b/c.desktop"));
  EXPECT_THAT(got->skipped, IsEmpty());

  // A root that does not exist yields an empty listing with nothing skipped, not an error.
  auto missing = entryFiles(t.Path("none"));
  ASSERT_TRUE(missing) << missing.error().What();
  EXPECT_THAT(missing->paths, IsEmpty());
  EXPECT_THAT(missing->skipped, IsEmpty());
}

TEST(EntryFilesTest, UnreadableDirectoryIsSkipped) {
  Tree t;
  t.Write("apps/ok.desktop", "");
  t.Write("apps/locked/hidden.desktop", "");
  ::chmod(t.Path("apps/locked").c_str(), 0);
  // The lambda returns a problem as text instead of asserting, so the chmod below always runs and
  // the tree stays removable. An empty string means every check passed.
  const std::string problem = testing::Unprivileged(t, [&]() -> std::string {
    auto got = entryFiles(t.Path("apps"));
    if (!got) return got.error().What();
    if (got->paths != std::vector<std::string>{t.Path("apps/ok.desktop")}) return "wrong paths";
    if (got->skipped.size() != 1 || got->skipped[0].Path != t.Path("apps/locked") ||
        got->skipped[0].Reason.find("permission denied") == std::string::npos)
      return "wrong skipped items";
    return "";
  });
  ::chmod(t.Path("apps/locked").c_str(), 0755);
  // kNoAccess means the lambda could not be run without privilege, so the permission check cannot
  // be made and the test is skipped.
  if (problem == testing::kNoAccess) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}

TEST(GenerateTest, EntriesThatAreNoFilesOrHaveUnsafeNamesAreSkipped) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  t.Write("nix/apps/good.desktop", Entry("Good", "app"));
  t.Write("nix/apps/.hidden.desktop", Entry("Hidden", "app"));
  // An id containing a newline is refused, as is one starting with a dot.
  t.Write("nix/apps/bad\nname.desktop", Entry("Bad", "app"));
  t.Link(t.Path("nowhere.desktop"), "nix/apps/dangling.desktop");
  // A link to itself, so resolving it fails with the OS's loop error.
  t.Link(t.Path("nix/apps/loop.desktop"), "nix/apps/loop.desktop");
  // A link to a directory, which fails the regular-file check like the FIFO.
  t.Link(t.Path("nix"), "nix/apps/dir.desktop");
  ASSERT_EQ(::mkfifo(t.Path("nix/apps/fifo.desktop").c_str(), 0644), 0);

  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("good.desktop"));
  std::map<std::string, std::string> reasons;
  for (const Skipped& s : res->Skipped) reasons[platform::fs::Base(s.Path)] = s.Reason;
  EXPECT_EQ(reasons[".hidden.desktop"], "unsafe entry id");
  EXPECT_EQ(reasons["bad\nname.desktop"], "unsafe entry id");
  EXPECT_EQ(reasons["fifo.desktop"], "not a regular file");
  // The reason for a link that cannot be followed is the OS error text, so only a substring is
  // checked.
  EXPECT_THAT(reasons["dangling.desktop"], HasSubstr("no such file or directory"));
  EXPECT_THAT(reasons["loop.desktop"], HasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(reasons["dir.desktop"], "not a regular file");
}

TEST(GenerateTest, BadEntriesAndSourcesAreSkippedAndTheRestIsPublished) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  t.Write("nix/apps/good.desktop", Entry("Good", "app"));
  t.Write("nix/apps/stale.desktop", Entry("Stale", "app"));
  // brew/apps is made a plain file below, so this source fails as a whole while nix still
  // publishes.
  Source broken = Backend(t, "brew");
  t.Write("brew/apps", "a file where a directory belongs");
  // stale.desktop is published now so that the second run can prune it.
  ASSERT_TRUE(Generate(Share(t), {broken, Backend(t, "nix")}, t.Record()));
  ASSERT_TRUE(t.Exists("share/applications/stale.desktop"));

  ::unlink(t.Path("nix/apps/stale.desktop").c_str());
  t.Write("nix/apps/secret.desktop", Entry("Secret", "app"));
  ::chmod(t.Path("nix/apps/secret.desktop").c_str(), 0600);
  // The link resolves outside every backend root and is refused before anything is read.
  t.Link("/proc/self/mem", "nix/apps/mem.desktop");
  t.Write("elsewhere/private.desktop", Entry("Private", "app"));
  t.Link(t.Path("elsewhere/private.desktop"), "nix/apps/outside.desktop");
  t.Write("nix/apps/huge.desktop", Entry("Huge", "app"));
  // 512ll << 20 is 536870912 bytes, far above the limit. Truncating to that size pads the file
  // with zero bytes without writing them.
  ASSERT_EQ(::truncate(t.Path("nix/apps/huge.desktop").c_str(), 512ll << 20), 0);
  t.Write("nix/apps/limit.desktop", Entry("Limit", "app"));
  // A size exactly at kMaxEntryBytes is published, so the limit counts as inclusive.
  ASSERT_EQ(::truncate(t.Path("nix/apps/limit.desktop").c_str(), kMaxEntryBytes), 0);

  auto res = Generate(Share(t), {broken, Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, ElementsAre("good.desktop", "limit.desktop"));
  std::map<std::string, std::string> reasons;
  for (const Skipped& s : res->Skipped) reasons[platform::fs::Base(s.Path)] = s.Reason;
  // The broken source is reported under its application directory, whose base name is "apps".
  EXPECT_THAT(reasons["apps"], HasSubstr("not a directory"));
  EXPECT_EQ(reasons["secret.desktop"], "not readable by all users");
  EXPECT_EQ(reasons["mem.desktop"], "outside the backend's directories");
  EXPECT_EQ(reasons["outside.desktop"], "outside the backend's directories");
  EXPECT_EQ(reasons["huge.desktop"], "larger than 1048576 bytes");
  // stale.desktop is pruned in the same run in which the other entries are skipped.
  EXPECT_FALSE(t.Exists("share/applications/stale.desktop"));
  EXPECT_FALSE(t.Exists("share/applications/secret.desktop"));
}

// The Homebrew prefix belongs to the Homebrew user, who may make it, or an application
// directory in it, a link to a directory of someone else: that directory lies outside the
// backend's tree, and nothing in it is walked or published.
TEST(GenerateTest, ABackendDirectoryLinkedOutOfItsTreeBringsNothingFromThere) {
  // Each case makes one path a link to a directory in the tree that lies outside brew/prefix.
  struct linkCase {
    const char* name;
    const char* link;  // made a link to <tree>/elsewhere
  };
  for (const linkCase& c : {linkCase{"the application directory", "brew/prefix/apps"},
                            linkCase{"the prefix", "brew/prefix"}}) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.Write("brew/prefix/bin/app", "", true);
    t.Write("elsewhere/apps/app.desktop", Entry("Private", "app"));
    t.Write("elsewhere/bin/app", "", true);
    // brew/prefix already exists, created by the Write above.
    t.Mkdir("brew/prefix");
    if (std::string(c.link) == "brew/prefix") {
      // The prefix is moved away first so that the link can take its name.
      ASSERT_EQ(::rename(t.Path("brew/prefix").c_str(), t.Path("brew/old").c_str()), 0);
    }
    t.Link(t.Path(std::string(c.link) == "brew/prefix" ? "elsewhere" : "elsewhere/apps"), c.link);
    Source brew;
    brew.Backend = "brew";
    brew.AppDirs = {t.Path("brew/prefix/apps")};
    brew.BinDir = t.Path("brew/prefix/bin");
    // Roots is set explicitly to the prefix, not built by Backend, so the link case of the prefix
    // is checked against that path.
    brew.Roots = {t.Path("brew/prefix")};

    auto res = Generate(Share(t), {brew}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_THAT(res->Written, IsEmpty());
    std::map<std::string, std::string> reasons;
    for (const Skipped& s : res->Skipped) reasons[platform::fs::Base(s.Path)] = s.Reason;
    // Nothing from elsewhere/apps is walked; the application directory itself is skipped with this
    // reason.
    EXPECT_EQ(reasons["apps"], "outside the backend's directories");
  }
}

// A backend directory filled with links to one entry: what that source brings into a publish
// (held in memory, written to the share directory) is bounded, and the other sources still
// publish.
TEST(GenerateTest, AFloodedSourceIsBoundedAndTheOthersStillPublish) {
  struct flood {
    const char* name;
    // The number of links made, all pointing at the same entry.
    size_t links;
    int64_t size;  // of the one entry they all lead to
  };
  for (const flood& f :
       {flood{"many small", kMaxSourceEntries + 8, 0}, flood{"a few large", 24, kMaxEntryBytes}}) {
    SCOPED_TRACE(f.name);
    Tree t;
    t.Write("brew/bin/app", "", true);
    t.Write("nix/bin/app", "", true);
    t.Write("nix/apps/other.desktop", Entry("Other", "app"));
    // Write returns the file's full path, which the links below point at.
    const std::string one = t.Write("brew/apps/one.desktop", Entry("One", "app"));
    if (f.size > 0) {
      // The entry is padded with zero bytes up to kMaxEntryBytes, so each copy brew publishes is
      // about that large.
      ASSERT_EQ(::truncate(one.c_str(), f.size), 0);
    }
    for (size_t i = 0; i < f.links; ++i)
      t.Link(one, "brew/apps/l" + std::to_string(i) + ".desktop");

    auto res = Generate(Share(t), {Backend(t, "brew"), Backend(t, "nix")}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    size_t brew = 0;
    int64_t bytes = 0;
    // Counts brew's published files and sums their sizes on disk. The nix entry is left out of
    // both totals.
    for (const std::string& name : res->Written) {
      if (name == "other.desktop") continue;
      ++brew;
      bytes +=
          static_cast<int64_t>(testing::stdfs::file_size(t.Path("share/applications/" + name)));
    }
    EXPECT_GT(brew, 0u);
    EXPECT_LE(brew, kMaxSourceEntries);
    EXPECT_LE(bytes, kMaxSourceEntryBytes);
    EXPECT_TRUE(t.Exists("share/applications/other.desktop"));
    bool reported = false;
    for (const Skipped& s : res->Skipped)
      reported = reported || (s.Path == t.Path("brew/apps") &&
                              s.Reason.find("more entries than a source may publish") == 0);
    EXPECT_TRUE(reported);
  }
}

TEST(GenerateTest, FilesOfOtherSoftwareAreNeverReplacedOrRemoved) {
  Tree t;
  const std::string apps = "share/applications/";
  const std::string icon = "share/icons/hicolor/48x48/apps/firefox.png";
  // Both the plain id and the name suffixID would give are already held by the administrator's
  // files, so the entry gets "-2" appended.
  t.Write(apps + "firefox.desktop", "[Desktop Entry]\nName=Admin's own\n");
  t.Write(apps + "firefox-appimage.desktop", "[Desktop Entry]\nName=Also the admin's\n");
  t.Write(icon, "admin's icon");
  t.Write("appimage/bin/firefox", "", true);
  t.Write("appimage/apps/firefox.desktop", Entry("Firefox", "firefox", "firefox"));
  t.Write("appimage/icons/hicolor/48x48/apps/firefox.png", "png");
  t.Write("appimage/icons/hicolor/64x64/apps/firefox.png", "png");
  // A file where the icon's directory belongs.
  t.Write("share/icons/hicolor/32x32", "admin's file");
  t.Write("appimage/icons/hicolor/32x32/apps/firefox.png", "png");

  auto res = Generate(Share(t), {Backend(t, "appimage")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  // firefox.desktop and firefox-appimage.desktop are both taken, so the next free name is
  // firefox-appimage-2.desktop.
  EXPECT_THAT(res->Written, ElementsAre("firefox-appimage-2.desktop"));
  ASSERT_EQ(res->Taken.size(), 1u);
  EXPECT_EQ(res->Taken[0].ID, "firefox.desktop");
  // Taken records the plain id and the name the entry was finally published under.
  EXPECT_EQ(res->Taken[0].EntryID, "firefox-appimage-2.desktop");
  EXPECT_THAT(res->Duplicates, IsEmpty());
  EXPECT_THAT(*t.Read(apps + "firefox-appimage-2.desktop"), HasSubstr("Name=Firefox (Appimage)\n"));
  EXPECT_EQ(*t.Read(apps + "firefox.desktop"), "[Desktop Entry]\nName=Admin's own\n");
  EXPECT_EQ(*t.Read(icon), "admin's icon");
  EXPECT_FALSE(t.IsLink(icon));
  EXPECT_EQ(*t.Read("share/icons/hicolor/32x32"), "admin's file");
  // The 64x64 icon has a free path, so only it is linked into share/icons.
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/64x64/apps/firefox.png"),
            t.Path("appimage/icons/hicolor/64x64/apps/firefox.png"));
  bool reported = false;
  for (const Skipped& s : res->Skipped)
    reported =
        reported || (s.Path == t.Path(icon) && s.Reason == "icon path taken by another file");
  EXPECT_TRUE(reported);

  // The export is gone: only what was published goes.
  ::unlink(t.Path("appimage/apps/firefox.desktop").c_str());
  // After the export is removed, the renamed entry and the linked icon are pruned, and the
  // administrator's files stay exactly as they were.
  res = Generate(Share(t), {Backend(t, "appimage")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_FALSE(t.Exists(apps + "firefox-appimage-2.desktop"));
  EXPECT_FALSE(t.Exists("share/icons/hicolor/64x64/apps/firefox.png"));
  EXPECT_EQ(*t.Read(apps + "firefox.desktop"), "[Desktop Entry]\nName=Admin's own\n");
  EXPECT_EQ(*t.Read(apps + "firefox-appimage.desktop"), "[Desktop Entry]\nName=Also the admin's\n");
  EXPECT_EQ(*t.Read(icon), "admin's icon");
}

TEST(GenerateTest, EveryDuplicateOfAnIdGetsANameOfItsOwn) {
  Tree t;
  // Two sources with one backend name, each given a separate application directory.
  Source nix1 = Backend(t, "nix"), nix2 = Backend(t, "nix");
  nix1.AppDirs = {t.Path("nix/p1")};
  nix2.AppDirs = {t.Path("nix/p2")};
  for (const char* b : {"brew", "nix", "appimage"})
    t.Write(std::string(b) + "/bin/firefox", "", true);
  t.Write("brew/apps/firefox.desktop", Entry("Brew", "firefox"));
  t.Write("nix/p1/firefox.desktop", Entry("One", "firefox"));
  t.Write("nix/p2/firefox.desktop", Entry("Two", "firefox"));
  // An entry whose own name a changed name holds already.
  t.Write("appimage/apps/firefox-nix.desktop", Entry("Own", "firefox"));

  auto res =
      Generate(Share(t), {Backend(t, "brew"), nix1, nix2, Backend(t, "appimage")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  // brew wins firefox.desktop and nix1 gets firefox-nix.desktop. nix2 would also get that name,
  // finds it taken, and gets firefox-nix-2.desktop. appimage's firefox-nix.desktop loses to nix1
  // and gets suffixID("firefox-nix.desktop", "appimage").
  EXPECT_THAT(res->Written, ElementsAre("firefox.desktop", "firefox-nix.desktop",
                                        "firefox-nix-2.desktop", "firefox-nix-appimage.desktop"));
  EXPECT_THAT(*t.Read("share/applications/firefox-nix.desktop"), HasSubstr("Name=One (Nix)\n"));
  EXPECT_THAT(*t.Read("share/applications/firefox-nix-2.desktop"), HasSubstr("Name=Two (Nix)\n"));
  EXPECT_THAT(*t.Read("share/applications/firefox-nix-appimage.desktop"),
              HasSubstr("Name=Own (Appimage)\n"));
  // Duplicates[0] is brew over nix1 for firefox.desktop, [1] is brew over nix2, and [2] is nix
  // over appimage for firefox-nix.desktop.
  ASSERT_EQ(res->Duplicates.size(), 3u);
  EXPECT_EQ(res->Duplicates[1].Winner, "brew");
  EXPECT_EQ(res->Duplicates[1].LoserID, "firefox-nix-2.desktop");
  EXPECT_EQ(res->Duplicates[2].ID, "firefox-nix.desktop");
  EXPECT_EQ(res->Duplicates[2].Winner, "nix");
  EXPECT_EQ(res->Duplicates[2].Loser, "appimage");
}

TEST(GenerateTest, MissingApplicationDirectoryAddsNothing) {
  Tree t;
  auto res = Generate(Share(t), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_THAT(res->Written, IsEmpty());
  EXPECT_THAT(res->Skipped, IsEmpty());
  EXPECT_TRUE(t.Exists("share/applications"));
}

TEST(WriteEntryTest, ModeIgnoresUmaskAndFailuresLeaveNoTemporaryFile) {
  Tree t;
  t.Mkdir("apps");
  // With umask 077, a file created with mode 0644 would end up 0600 unless the mode is set
  // explicitly.
  const mode_t old = ::umask(077);
  auto st = writeEntry(t.Path("apps/a.desktop"), "x\n");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().What();
  struct stat info;
  ASSERT_EQ(::stat(t.Path("apps/a.desktop").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(*t.Read("apps/a.desktop"), "x\n");

  // A planted link at the name is replaced, its target left alone.
  t.Write("victim", "keep");
  // A link stands at the entry's name. The write replaces the link itself and leaves the file it
  // points to unchanged.
  t.Link(t.Path("victim"), "apps/b.desktop");
  ASSERT_TRUE(writeEntry(t.Path("apps/b.desktop"), "new\n"));
  EXPECT_FALSE(t.IsLink("apps/b.desktop"));
  EXPECT_EQ(*t.Read("victim"), "keep");

  // c.desktop is a directory that is not empty, so the final step of the write fails.
  t.Write("apps/c.desktop/inside", "");
  st = writeEntry(t.Path("apps/c.desktop"), "x\n");
  ASSERT_FALSE(st);
  // After that failure, no ".xdg-" temporary file may remain in the directory.
  for (const auto& e : testing::stdfs::directory_iterator(t.Path("apps")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".xdg-")) << e.path();
}

TEST(HelpersTest, LabelSuffixAndPrograms) {
  EXPECT_EQ(label("nix"), "Nix");
  EXPECT_EQ(label("appimage"), "Appimage");
  // An empty backend name yields an empty label.
  EXPECT_EQ(label(""), "");
  EXPECT_EQ(suffixID("firefox.desktop", "nix"), "firefox-nix.desktop");

  Tree t;
  t.Write("bin/run", "", true);
  t.Write("bin/plain", "");
  t.Mkdir("bin/xdg-test-dir");
  EXPECT_EQ(binIn(t.Path("bin"), "run"), t.Path("bin/run"));
  // A file without execute permission is not accepted as a program.
  EXPECT_EQ(binIn(t.Path("bin"), "plain"), std::nullopt);
  // A directory is not accepted even though directories carry execute bits.
  EXPECT_EQ(binIn(t.Path("bin"), "xdg-test-dir"), std::nullopt);
  // Nothing named sh exists in bin, so the /usr/bin fallback is used; this check relies on the
  // host having /usr/bin/sh.
  EXPECT_EQ(binIn(t.Path("bin"), "sh"), "/usr/bin/sh");
}

// A stand-in for update-desktop-database on PATH that records its argument, stays while
// held, and exits with the status in <dir>/rc.
class FakeDatabaseTool {
 public:
  explicit FakeDatabaseTool(const Tree& t)
      : t_(t), path_("PATH", t.Path("tool") + ":/usr/bin:/bin") {
    // The script appends its arguments to tool/calls and waits while tool/hold exists. It then
    // prints "tool says no" and exits with the number stored in tool/rc.
    t.Write("tool/update-desktop-database",
            "#!/bin/sh\necho \"$@\" >> " + t.Path("tool/calls") + "\nwhile [ -e " +
                t.Path("tool/hold") + " ]; do sleep 0.02; done\necho tool says no\nexit $(cat " +
                t.Path("tool/rc") + ")\n",
            true);
    // tool/rc must exist before the first run, because the script's exit status is read from it.
    Exit(0);
  }
  void Exit(int rc) const { t_.Write("tool/rc", std::to_string(rc) + "\n"); }
  void Hold() const { t_.Write("tool/hold", ""); }
  // Removing the hold file ends the script's wait loop within one 0.02 s sleep.
  void Release() const { std::filesystem::remove(t_.Path("tool/hold")); }
  std::string Calls() const { return t_.Read("tool/calls").value_or(""); }

 private:
  const Tree& t_;
  ScopedEnv path_;
};

TEST(UpdateCachesTest, RunsTheToolOnTheApplicationsDirectory) {
  Tree t;
  FakeDatabaseTool tool(t);
  ASSERT_TRUE(UpdateCaches(Share(t)));
  // The tool gets the applications directory as its only argument, and echo adds the newline.
  EXPECT_EQ(tool.Calls(), Share(t) + "/applications\n");

  tool.Exit(3);
  auto st = UpdateCaches(Share(t));
  ASSERT_FALSE(st);
  // A failing exit is reported with the command, its status and the tool's output.
  EXPECT_EQ(st.error().What(),
            "update-desktop-database " + Share(t) + "/applications: exit status 3: tool says no\n");
}

// A tool that never ends is killed at the limit, and a publish waiting for it holds up no
// duplicate query.
TEST(UpdateCachesTest, AHangingToolIsBoundedAndHoldsUpNoQuery) {
  Tree t;
  FakeDatabaseTool tool(t);
  tool.Hold();
  // The hold keeps the script in its loop, so the 200 ms limit expires and the tool is killed.
  auto st = UpdateCaches(Share(t), std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("signal: killed"));

  Publisher p(Share(t), platform::Logger::Default(), t.Records());
  // The first Publish runs without the hold, so Publisher has a result before the held run starts.
  tool.Release();
  p.Publish({});
  tool.Hold();
  std::thread publish([&] { p.Publish({}); });
  // Waits until the tool's call log has grown, showing that the held run's tool has started.
  ASSERT_TRUE(vendaro::tests::WaitFor([&] { return tool.Calls().size() > 2 * Share(t).size(); }));
  // The duplicates query runs while the publish is blocked on the tool, and it must finish within
  // the bound.
  auto query = std::async(std::launch::async, [&] { return p.LastDuplicates(); });
  EXPECT_EQ(query.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  tool.Release();
  publish.join();
  // The query sees the result of the earlier publish, since the held publish has not finished.
  ASSERT_TRUE(query.get().has_value());
}

TEST(PublisherTest, KeepsTheLastResultAndLogs) {
  Tree t;
  FakeDatabaseTool tool(t);
  platform::CapturingLogger log;
  Publisher p(Share(t), log.logger(), t.Records());
  // No publish has run yet, so there is no result at all, which differs from an empty list.
  EXPECT_EQ(p.LastDuplicates(), std::nullopt);

  t.Write("nix/bin/app", "", true);
  t.Write("nix/apps/app.desktop", Entry("App", "app"));
  p.Publish({Backend(t, "nix")});
  ASSERT_TRUE(p.LastDuplicates().has_value());
  EXPECT_THAT(*p.LastDuplicates(), IsEmpty());
  EXPECT_NE(log.Find({"published desktop entries", "count=1", "icons=0", "iconPaths=0",
                      "duplicates=0", "skipped=0"}),
            "");

  t.Write("brew/bin/app", "", true);
  t.Write("brew/apps/app.desktop", Entry("App", "app"));
  // Type=Link makes this something other than an application entry; it is reported at DEBUG and
  // not published.
  t.Write("brew/apps/broken.desktop", "[Desktop Entry]\nType=Link\n");
  // The tool now fails. The publish still succeeds and only logs a warning.
  tool.Exit(1);
  p.Publish({Backend(t, "brew"), Backend(t, "nix")});
  auto dups = p.LastDuplicates();
  ASSERT_TRUE(dups.has_value());
  ASSERT_EQ(dups->size(), 1u);
  EXPECT_EQ((*dups)[0].ID, "app.desktop");
  EXPECT_EQ((*dups)[0].Winner, "brew");
  EXPECT_EQ((*dups)[0].Loser, "nix");
  EXPECT_EQ((*dups)[0].LoserID, "app-nix.desktop");
  EXPECT_NE(log.Find({"level=WARN", "desktop database update failed", "exit status 1"}), "");
  EXPECT_NE(log.Find({"app installed from two backends", "id=app.desktop", "winner=brew",
                      "loser=nix", "entry=app-nix.desktop"}),
            "");
  EXPECT_NE(log.Find({"level=DEBUG", "entry not published", "broken.desktop",
                      "not an application entry"}),
            "");

  // A failed publish keeps the previous result.
  testing::stdfs::remove_all(t.Path("share/applications"));
  // A file where the applications directory belongs makes the whole publish fail.
  t.Write("share/applications", "not a directory");
  p.Publish({Backend(t, "nix")});
  EXPECT_NE(log.Find({"level=WARN", "desktop entry publish failed", "dir=" + Share(t)}), "");
  // After the failure, the result of the previous publish, with its one duplicate, is still
  // returned.
  EXPECT_EQ(p.LastDuplicates()->size(), 1u);
}

}  // namespace
}  // namespace vendaro::xdg

#include "internal/adapter/xdg/icons.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/xdg/publisher.hpp"
#include "internal/adapter/xdg/test_support.hpp"
#include "internal/adapter/xdg/xdg.hpp"

namespace vendaro::xdg {
namespace {

using testing::Backend;
using testing::Entry;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Tree;
using ::testing::UnorderedElementsAre;

// One icon publish with the record of the tree: planned, linked, pruned and recorded.
platform::Result<IconPlan> PublishIcons(Tree& t, const std::vector<Source>& sources,
                                        const std::set<std::string>& wanted) {
  const std::string share = t.Path("share");
  auto old = t.Record().Load(share);
  if (!old) return platform::Fail(old.error());
  Ledger ledger(share, *old);
  auto plan = planIcons(share, sources, wanted, ledger);
  if (!plan) return plan;
  if (auto st = applyIcons(share, *plan); !st) return platform::Fail(st.error());
  if (auto st = pruneRecorded(ledger); !st) return platform::Fail(st.error());
  if (auto st = t.Record().Save(share, ledger.Final()); !st) return platform::Fail(st.error());
  return plan;
}

int Links(const IconPlan& plan) { return static_cast<int>(plan.published.size()); }

TEST(IconRankTest, Ranks) {
  struct Case {
    const char* rel;
    int rank;
  } cases[] = {
      {"share/pixmaps/app.png", 15},
      {"share/doc/app/logo.svg", 20},
      {"app.svgz", -1},
      {"app.PNG", -1},
      {"logo/app.xpm", 25},
      {"app.svg", 10},
      {"html/icons/app.png", 30},
      {"a.b/app", -1},
      {"app", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(iconRank(c.rel), c.rank) << c.rel;
  EXPECT_EQ(theme("hicolor/48x48/apps/a.png"), "hicolor");
  EXPECT_EQ(theme("a.png"), "a.png");
}

TEST(PublishIconsTest, LinksWantedIconsAndTheThemeIndex) {
  Tree t;
  t.Write("nix/icons/hicolor/48x48/apps/firefox.png", "png");
  t.Write("nix/icons/hicolor/scalable/apps/firefox.svg", "svg");
  t.Write("nix/icons/hicolor/48x48/apps/other.png", "png");
  t.Write("nix/icons/hicolor/index.theme", "[Icon Theme]\n");
  t.Write("brew/icons/hicolor/48x48/apps/firefox.png", "png");

  auto got = PublishIcons(t, {Backend(t, "nix"), Backend(t, "brew")}, {"firefox"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Links(*got), 3);
  EXPECT_THAT(got->names, UnorderedElementsAre("firefox", "index"));
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/48x48/apps/firefox.png"),
            t.Path("nix/icons/hicolor/48x48/apps/firefox.png"));  // the earlier source wins
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/scalable/apps/firefox.svg"),
            t.Path("nix/icons/hicolor/scalable/apps/firefox.svg"));
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/index.theme"),
            t.Path("nix/icons/hicolor/index.theme"));
  EXPECT_FALSE(t.Exists("share/icons/hicolor/48x48/apps/other.png"));

  // Unchanged sources: the same links again. An icon no longer wanted loses its link; links
  // that point anywhere but into a source icon tree stay, even beside one.
  t.Link(t.Path("elsewhere/x.png"), "share/icons/hicolor/48x48/apps/foreign.png");
  t.Link(t.Path("nix/icons-extra/x.png"), "share/icons/hicolor/48x48/apps/beside.png");
  got = PublishIcons(t, {Backend(t, "nix"), Backend(t, "brew")}, {"firefox"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Links(*got), 3);
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/index.theme"));

  got = PublishIcons(t, {Backend(t, "nix"), Backend(t, "brew")}, {"other"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(t.Exists("share/icons/hicolor/48x48/apps/firefox.png"));
  EXPECT_FALSE(t.Exists("share/icons/hicolor/scalable/apps/firefox.svg"));
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/48x48/apps/other.png"));
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/48x48/apps/foreign.png"));
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/48x48/apps/beside.png"));
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/index.theme"));
}

TEST(PublishIconsTest, KeepsAnIndexThatIsAlreadyThere) {
  Tree t;
  t.Write("nix/icons/hicolor/48x48/apps/a.png", "png");
  t.Write("nix/icons/hicolor/index.theme", "[Icon Theme]\n");
  t.Write("share/icons/hicolor/index.theme", "mine");
  auto got = PublishIcons(t, {Backend(t, "nix")}, {"a"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Links(*got), 2);
  EXPECT_EQ(*t.Read("share/icons/hicolor/index.theme"), "mine");
}

TEST(PublishIconsTest, ALinkedThemeDirectoryStaysALinkAndNothingLandsOutside) {
  Tree t;
  t.Write("nix/icons/hicolor/48x48/apps/a.png", "png");
  t.Write("nix/icons/Adwaita/48x48/apps/a.png", "png");
  t.Mkdir("outside/48x48/apps");
  // Another program keeps a theme elsewhere and links it into the tree.
  t.Link(t.Path("outside"), "share/icons/Adwaita");
  auto got = PublishIcons(t, {Backend(t, "nix")}, {"a"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(t.LinkTarget("share/icons/Adwaita"), t.Path("outside"));
  EXPECT_FALSE(t.Exists("outside/48x48/apps/a.png"));
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/48x48/apps/a.png"),
            t.Path("nix/icons/hicolor/48x48/apps/a.png"));
  ASSERT_EQ(got->skipped.size(), 1u);
  EXPECT_EQ(got->skipped[0].Path, t.Path("share/icons/Adwaita"));
  EXPECT_THAT(got->skipped[0].Reason, HasSubstr("symbolic link"));

  // A regular file at an icon's path belongs to other software and stays.
  t.Write("share/icons/hicolor/48x48/apps/b.png", "regular file");
  t.Write("nix/icons/hicolor/48x48/apps/b.png", "png");
  got = PublishIcons(t, {Backend(t, "nix")}, {"a", "b"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(t.IsLink("share/icons/hicolor/48x48/apps/b.png"));
  EXPECT_EQ(*t.Read("share/icons/hicolor/48x48/apps/b.png"), "regular file");
  EXPECT_FALSE(got->names.contains("b"));
  EXPECT_EQ(t.LinkTarget("share/icons/Adwaita"), t.Path("outside"));
  bool reported = false;
  for (const Skipped& sk : got->skipped)
    reported = reported || sk.Path == t.Path("share/icons/hicolor/48x48/apps/b.png");
  EXPECT_TRUE(reported);
}

// Only links the record holds are replaced or pruned; before the record is settled, a link
// that is exactly the one that would be placed is taken in.
TEST(PublishIconsTest, OnlyRecordedLinksAreReplacedOrPruned) {
  Tree t;
  const std::string apps = "share/icons/hicolor/48x48/apps/";
  t.Write("nix/icons/hicolor/48x48/apps/old.png", "png");
  t.Write("nix/icons/hicolor/48x48/apps/other.png", "png");
  t.Write("nix/icons/hicolor/48x48/apps/kept.png", "png");
  t.Write("nix/icons/hicolor/48x48/apps/theirs.png", "png");
  // Left by an earlier version of the publisher, exactly as it would be placed now.
  t.Link(t.Path("nix/icons/hicolor/48x48/apps/old.png"), apps + "old.png");
  // Another program's links into the same source tree: one at a path that is not wanted,
  // one pointing elsewhere than this publish would.
  t.Link(t.Path("nix/icons/hicolor/48x48/apps/kept.png"), apps + "kept.png");
  t.Link(t.Path("nix/icons/hicolor/scalable/apps/theirs.svg"), apps + "theirs.png");
  auto got = PublishIcons(t, {Backend(t, "nix")}, {"old", "theirs"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(got->names.contains("old"));
  EXPECT_FALSE(got->names.contains("theirs"));
  EXPECT_EQ(t.LinkTarget(apps + "theirs.png"),
            t.Path("nix/icons/hicolor/scalable/apps/theirs.svg"));

  // Settled: the adopted link goes once it is no longer wanted, the others stay; a dangling
  // link put at a wanted path later is another program's too.
  t.Link(t.Path("gone/other.png"), apps + "other.png");
  got = PublishIcons(t, {Backend(t, "nix")}, {"other"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(t.Exists(apps + "old.png"));
  EXPECT_EQ(t.LinkTarget(apps + "other.png"), t.Path("gone/other.png"));
  EXPECT_EQ(t.LinkTarget(apps + "kept.png"), t.Path("nix/icons/hicolor/48x48/apps/kept.png"));
  EXPECT_EQ(t.LinkTarget(apps + "theirs.png"),
            t.Path("nix/icons/hicolor/scalable/apps/theirs.svg"));
  EXPECT_EQ(Links(*got), 0);

  // Once the record is settled, even a link that is exactly the one that would be placed is
  // another program's when the record does not hold it.
  ::unlink(t.Path(apps + "other.png").c_str());
  t.Link(t.Path("nix/icons/hicolor/48x48/apps/other.png"), apps + "other.png");
  got = PublishIcons(t, {Backend(t, "nix")}, {"other"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Links(*got), 0);
  got = PublishIcons(t, {Backend(t, "nix")}, {});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(t.IsLink(apps + "other.png"));
}

TEST(PublishIconsTest, IconFilesAreBoundedInSize) {
  Tree t;
  const std::string apps = "nix/icons/hicolor/48x48/apps/";
  t.Write(apps + "limit.png", "");
  ASSERT_EQ(::truncate(t.Path(apps + "limit.png").c_str(), kMaxIconBytes), 0);
  t.Write(apps + "big.png", "");
  ASSERT_EQ(::truncate(t.Path(apps + "big.png").c_str(), kMaxIconBytes + 1), 0);
  auto got = PublishIcons(t, {Backend(t, "nix")}, {"limit", "big"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(t.IsLink("share/icons/hicolor/48x48/apps/limit.png"));
  EXPECT_FALSE(t.Exists("share/icons/hicolor/48x48/apps/big.png"));
  EXPECT_EQ(findIcon("limit", Backend(t, "nix")), t.Path(apps + "limit.png"));
  EXPECT_EQ(findIcon("big", Backend(t, "nix")), "");
}

// A source icon tree filled with files of a wanted name ("app.0", "app.1", ...): the links
// one source gets of a name in the share directory are bounded, and the next source still
// gets its own.
TEST(PublishIconsTest, AFloodedIconTreeIsBoundedAndTheOthersStillLink) {
  Tree t;
  const std::string apps = "brew/icons/hicolor/48x48/apps/";
  for (size_t i = 0; i < kMaxSourceIconsPerName + 8; ++i)
    t.Write(apps + "app." + std::to_string(i), "");
  t.Write("nix/icons/hicolor/48x48/apps/app.png", "png");
  t.Write("nix/icons/hicolor/48x48/apps/other.png", "png");
  auto got = PublishIcons(t, {Backend(t, "brew"), Backend(t, "nix")}, {"app", "other"});
  ASSERT_TRUE(got) << got.error().What();
  size_t brew = 0;
  for (const auto& e : testing::stdfs::directory_iterator(t.Path("share/icons/hicolor/48x48/apps")))
    brew += t.LinkTarget("share/icons/hicolor/48x48/apps/" + e.path().filename().string())
                .starts_with(t.Path("brew/"));
  EXPECT_EQ(brew, kMaxSourceIconsPerName);
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/48x48/apps/other.png"),
            t.Path("nix/icons/hicolor/48x48/apps/other.png"));
  EXPECT_EQ(t.LinkTarget("share/icons/hicolor/48x48/apps/app.png"),
            t.Path("nix/icons/hicolor/48x48/apps/app.png"));
  bool reported = false;
  for (const Skipped& s : got->skipped)
    reported = reported || (s.Path == t.Path("brew/icons") &&
                            s.Reason.find("more icons of the name \"app\"") == 0);
  EXPECT_TRUE(reported);
}

TEST(PublishIconsTest, WantedNamesNeverReachOutsidePaths) {
  Tree t;
  t.Write("nix/icons/hicolor/48x48/apps/a.png", "png");
  t.Write("nix/secret.png", "s");
  // A hidden name could stand where the link replacing another is staged.
  t.Write("nix/icons/hicolor/48x48/apps/.xdg-b.png", "png");
  auto got = PublishIcons(
      t, {Backend(t, "nix")},
      {"../secret", "../../nix/secret", "/etc/passwd", "hicolor/48x48/apps/a", ".xdg-b"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Links(*got), 0);
  EXPECT_EQ(findIcon("../secret", Backend(t, "nix")), "");
}

// The Homebrew user may make an icon directory of the prefix a link to a directory of
// someone else (or to "/"): nothing there is walked, linked or named by an entry.
TEST(PublishIconsTest, AnIconDirectoryLinkedOutOfItsSourcesTreeIsNotWalked) {
  Tree t;
  t.Write("elsewhere/hicolor/48x48/apps/app.png", "png");
  t.Write("elsewhere/app.svg", "svg");
  t.Mkdir("brew/prefix");
  t.Link(t.Path("elsewhere"), "brew/prefix/icons");
  Source brew;
  brew.Backend = "brew";
  brew.AppDirs = {t.Path("brew/prefix/apps")};
  brew.IconDirs = {t.Path("brew/prefix/icons")};
  brew.Roots = {t.Path("brew/prefix")};

  auto plan = PublishIcons(t, {brew}, {"app"});
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_EQ(Links(*plan), 0);
  EXPECT_FALSE(t.Exists("share/icons/hicolor/48x48/apps/app.png"));
  EXPECT_EQ(findIcon("app", brew), "");
}

TEST(EnsureRealDirTest, RefusesDirectoriesOutsideTheRoot) {
  Tree t;
  auto st = ensureRealDir(t.Path("share/icons"), t.Path("share/other"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "refusing to create " + t.Path("share/other") + " outside " + t.Path("share/icons"));
  EXPECT_FALSE(t.Exists("share/other"));
  ASSERT_TRUE(ensureRealDir(t.Path("share/icons"), t.Path("share/icons/a/b")));
  EXPECT_TRUE(t.Exists("share/icons/a/b"));
}

TEST(FindIconTest, BestFileWins) {
  Tree t;
  t.Write("nix/apps/logo.png", "png");
  t.Write("nix/apps/logo.svg", "svg");
  t.Write("nix/apps/doc/logo.svg", "svg");
  EXPECT_EQ(findIcon("logo", Backend(t, "nix")), t.Path("nix/apps/logo.svg"));

  // Among equal ranks the first found wins: icon directories before application ones.
  t.Write("nix/icons/logo.svg", "svg");
  EXPECT_EQ(findIcon("logo", Backend(t, "nix")), t.Path("nix/icons/logo.svg"));
  t.Write("nix/apps/pixmaps/logo.svg", "svg");
  EXPECT_EQ(findIcon("logo", Backend(t, "nix")), t.Path("nix/apps/pixmaps/logo.svg"));

  EXPECT_EQ(findIcon("logo.png", Backend(t, "nix")), "");
  // Six directory levels below a root are searched, not seven.
  t.Write("nix/icons/1/2/3/4/5/6/deep.svg", "svg");
  t.Write("nix/icons/1/2/3/4/5/6/7/deeper.svg", "svg");
  EXPECT_EQ(findIcon("deep", Backend(t, "nix")), t.Path("nix/icons/1/2/3/4/5/6/deep.svg"));
  EXPECT_EQ(findIcon("deeper", Backend(t, "nix")), "");
  EXPECT_EQ(findIcon("none", Backend(t, "nix")), "");
}

TEST(GenerateIconsTest, IconNameWithExtensionStaysAsItIs) {
  Tree t;
  t.Write("nix/bin/app", "", true);
  t.Write("nix/apps/app.desktop", Entry("App", "app", "app.png"));
  t.Write("nix/icons/hicolor/48x48/apps/app.png", "png");
  auto res = Generate(t.Path("share"), {Backend(t, "nix")}, t.Record());
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->Icons, 0);
  EXPECT_EQ(res->IconPaths, 0);
  EXPECT_THAT(*t.Read("share/applications/app.desktop"), HasSubstr("\nIcon=app.png\n"));
}

TEST(GenerateIconsTest, IconPathNeverAddsLinesToTheEntry) {
  // Directory names in a backend's tree are the package's choice; the best-ranked file
  // lies below one that holds a line end (or another control character), so the plain
  // file is named instead.
  for (const std::string dir : {"p\nExec=/tmp/evil", "p\rExec=/tmp/evil", "p\x1b[0m"}) {
    SCOPED_TRACE(dir);
    Tree t;
    t.Write("nix/bin/app", "", true);
    t.Write("nix/apps/app.desktop", Entry("App", "app", "app"));
    t.Write("nix/apps/" + dir + "/app.svg", "svg");
    t.Write("nix/apps/app.png", "png");
    auto res = Generate(t.Path("share"), {Backend(t, "nix")}, t.Record());
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->IconPaths, 1);
    const std::string entry = *t.Read("share/applications/app.desktop");
    EXPECT_THAT(entry, HasSubstr("\nIcon=" + t.Path("nix/apps/app.png") + "\n"));
    EXPECT_THAT(entry, Not(HasSubstr("evil")));
  }
}

}  // namespace
}  // namespace vendaro::xdg

#include "internal/adapter/appstream/flatpak_index.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/adapter/appstream/compiled_index.hpp"
#include "internal/adapter/appstream/test_fixtures.hpp"
#include "internal/testkit/gate.hpp"

namespace vendaro::appstream {
namespace {

using ::testing::ElementsAre;
using testing::GzipMember;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

const char kBeta[] = R"(<components origin="beta">
  <component><id>org.example.Maps</id><name>Beta Maps</name></component>
  <component><id>org.example.Beta.desktop</id><name>Beta</name>
    <categories><category>Game</category><category>Game</category></categories></component>
  <component type="addon"><id>org.example.Beta.Extra</id><extends>org.example.Beta</extends>
    <bundle type="flatpak">runtime/org.example.Beta.Extra/x86_64</bundle></component>
  <component><id></id><replaces><id>org.example.Beta.Extra</id></replaces></component>
</components>)";

// An installation with the remotes alpha (gzip), beta (plain), a catalogue that does not
// decode, a remote without catalogue, a symbolic link to a remote and a stray file.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string active = "/x86_64/active/";
    dir_.Write("appstream/alpha" + active + "appstream.xml.gz",
               GzipMember(ReadFile("testdata/catalogue.xml")));
    dir_.Write("appstream/alpha" + active + "icons/64x64/org.example.Maps.png", "png");
    dir_.Write("appstream/beta" + active + "appstream.xml", kBeta);
    dir_.Write("appstream/broken" + active + "appstream.xml",
               "<components><component><id>org.example.Broken</id></component><oops></components>");
    dir_.Write("appstream/empty/x86_64/readme", "");
    dir_.Write("appstream/afile", "");
    std::filesystem::create_directory_symlink(dir_.path() + "/appstream/beta",
                                              dir_.path() + "/appstream/aaa-link");
  }
  std::shared_ptr<FlatpakIndex> Index() const {
    return NewFlatpakIndex(api::kScopeSystem, {.base_dir = dir_.path(), .locales = {"de"}});
  }
  std::string Icons() const { return dir_.path() + "/appstream/alpha/x86_64/active/icons"; }

  TempDir dir_;
};

TEST_F(IndexTest, LookupEnrichesTheFirstRemotesEntry) {
  auto index = Index();
  for (const char* id : {"org.example.Maps", "org.example.Maps.desktop"}) {
    auto e = index->Lookup(id);
    ASSERT_TRUE(e.has_value()) << id;
    EXPECT_EQ(e->Name, "Landkarten");  // de matches de_AT by its language part
    EXPECT_EQ(e->Summary, "Orte und Wege finden");
    EXPECT_EQ(e->Description, "Karten für die ganze Welt.");
    // The widest cached icon (128) is not on disk, so the remote icon stands in.
    EXPECT_EQ(e->IconURL, "https://img.example.org/128/maps.png");
    ASSERT_TRUE(e->IconURLs.has_value());
    EXPECT_EQ(e->IconURLs->at(64), "file://" + Icons() + "/64x64/org.example.Maps.png");
    EXPECT_EQ(e->IconURLs->at(128), "https://img.example.org/128/maps.png");
    EXPECT_EQ(e->Homepage, "https://example.org/maps");
    EXPECT_EQ(e->License, "GPL-2.0-or-later");
    EXPECT_EQ(e->Remote, "alpha");
    ASSERT_TRUE(e->AppStream.has_value());
    EXPECT_EQ(e->AppStream->OriginRemote, "alpha");
    EXPECT_EQ(e->AppStream->Screenshots.at(0).Caption, "Hauptfenster");
  }
  EXPECT_EQ(index->Lookup("org.example.Beta")->Remote, "beta");
  // Cached icon files are listed when the catalogues load, so a new one shows after Refresh.
  dir_.Write("appstream/alpha/x86_64/active/icons/128x128/org.example.Maps.png", "png");
  EXPECT_EQ(index->Lookup("org.example.Maps")->IconURL, "https://img.example.org/128/maps.png");
  ASSERT_TRUE(index->Refresh().has_value());
  EXPECT_EQ(index->Lookup("org.example.Maps")->IconURL,
            "file://" + Icons() + "/128x128/org.example.Maps.png");
  EXPECT_FALSE(index->Lookup("org.example.Broken").has_value());  // its catalogue is skipped
  EXPECT_FALSE(index->Lookup("").has_value());
  const auto plugin = index->Lookup("org.example.Maps.Plugin");
  ASSERT_TRUE(plugin.has_value());
  EXPECT_FALSE(plugin->AppStream.has_value());
  EXPECT_FALSE(plugin->IconURLs.has_value());
}

TEST_F(IndexTest, RemotesReplacementsAndAddons) {
  auto index = Index();
  struct Ref {
    std::string ref, remote;
  };
  for (const auto& [ref, remote] : std::vector<Ref>{{"org.example.Maps/x86_64/stable", "alpha"},
                                                    {"org.example.Beta.desktop", "beta"},
                                                    {"org.example.Beta/x86_64/stable", "beta"},
                                                    {"/org.example.Beta", ""},
                                                    {"org.example.Nothing", ""}}) {
    EXPECT_EQ(index->RemoteFor(ref), remote) << ref;
  }
  EXPECT_TRUE(index->Superseded("org.example.OldMaps"));
  EXPECT_TRUE(index->Superseded("org.example.OldMaps.desktop"));
  EXPECT_FALSE(
      index->Superseded("org.example.Beta.Extra"));  // a component without id counts for nothing
  EXPECT_FALSE(index->Superseded("org.example.Maps"));
  EXPECT_TRUE(index->Lookup("org.example.OldMaps").has_value());

  EXPECT_EQ(index->AddonCount("org.example.Maps"), 1);
  EXPECT_EQ(index->AddonCount("org.example.Atlas.desktop"), 1);
  EXPECT_EQ(index->AddonCount("org.example.Nothing"), 0);
  EXPECT_THAT(index->AddonIDs("org.example.Beta"), ElementsAre("org.example.Beta.Extra"));
  EXPECT_THAT(index->AddonBranches("org.example.Maps.Plugin"), ElementsAre("stable"));
  EXPECT_THAT(index->AddonBranches("org.example.Beta.Extra"), IsEmpty());  // three-part ref
  const auto addons = index->AddonsOf("org.example.Atlas");
  ASSERT_EQ(addons.size(), 1u);
  EXPECT_EQ(addons.at("org.example.Maps.Plugin").Name, "Maps plug-in");
}

TEST_F(IndexTest, Categories) {
  auto index = Index();
  const auto apps = index->CategoryApps();
  EXPECT_THAT(apps.at("AudioVideo"), ElementsAre("org.example.Maps"));
  EXPECT_THAT(apps.at("Game"), ElementsAre("org.example.Beta", "org.example.Beta"));
  EXPECT_FALSE(apps.contains("audiovideo"));  // only the superseded OldMaps lists it so
  EXPECT_EQ(index->CategoryCounts().at("Game"), 2);

  const auto av = index->AppsInCategory("audiovideo");
  ASSERT_EQ(av.size(), 1u);
  EXPECT_EQ(av.at("org.example.Maps").Remote, "alpha");
  EXPECT_TRUE(index->AppsInCategory(" AudioVideo").empty());

  std::vector<std::string> seen;
  index->Each([&](const std::string& id, const Enriched&) {
    seen.push_back(id);
    return true;
  });
  EXPECT_THAT(seen, UnorderedElementsAre("org.example.Maps", "org.example.Maps.Plugin",
                                         "org.example.OldMaps", "org.example.Beta",
                                         "org.example.Beta.Extra"));
  int visits = 0;
  index->Each([&](const std::string&, const Enriched&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// An add-on with a long id that extends a thousand parents: its links, each of which holds the
// id again, stay within the remote's bound, and the other remotes keep theirs.
TEST_F(IndexTest, AddonLinksStayWithinTheirBound) {
  const std::string id = "org.example.Wide" + std::string(60000, 'w');
  std::string wide = "<components><component type=\"addon\"><id>" + id + "</id>";
  for (int i = 0; i < 1000; ++i)
    wide += "<extends>org.example.P" + std::to_string(i) + "</extends>";
  wide += "</component></components>";
  dir_.Write("appstream/wide/x86_64/active/appstream.xml.gz", GzipMember(wide));
  auto index = Index();
  size_t linked = 0;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& a : index->AddonIDs("org.example.P" + std::to_string(i))) linked += a.size();
  }
  EXPECT_GT(linked, size_t{8} << 20);
  EXPECT_LE(linked, size_t{16} << 20);
  EXPECT_EQ(index->AddonCount("org.example.Maps"), 1);
}

TEST_F(IndexTest, RefreshReplacesOrKeepsTheContent) {
  auto index = Index();
  ASSERT_TRUE(index->Lookup("org.example.Beta").has_value());
  dir_.Write("appstream/beta/x86_64/active/appstream.xml",
             "<components><component><id>org.example.New</id></component></components>");
  EXPECT_TRUE(index->Lookup("org.example.Beta").has_value());  // loaded once, until Refresh
  ASSERT_TRUE(index->Refresh().has_value());
  EXPECT_FALSE(index->Lookup("org.example.Beta").has_value());
  EXPECT_EQ(index->RemoteFor("org.example.New"), "beta");

  // A Refresh that cannot list the remotes keeps what was loaded.
  std::filesystem::rename(dir_.path() + "/appstream", dir_.path() + "/moved");
  dir_.Write("appstream", "not a directory");
  auto st = index->Refresh();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "read " + dir_.path() + "/appstream: not a directory");
  EXPECT_EQ(index->RemoteFor("org.example.New"), "beta");

  // A first load that fails leaves the index unloaded; the next query tries again.
  auto fresh = Index();
  EXPECT_FALSE(fresh->Lookup("org.example.New").has_value());
  std::filesystem::remove(dir_.path() + "/appstream");
  std::filesystem::rename(dir_.path() + "/moved", dir_.path() + "/appstream");
  EXPECT_TRUE(fresh->Lookup("org.example.New").has_value());
}

TEST_F(IndexTest, QueriesDuringReloadsSeeWholeContent) {
  auto index = Index();
  std::atomic<int> misses = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        if (index->RemoteFor("org.example.Maps") != "alpha") ++misses;
      }
    });
  }
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(index->Refresh().has_value());
  readers.clear();
  EXPECT_EQ(misses.load(), 0);
}

TEST(FlatpakIndex, MissingAppstreamDirectoryGivesAnEmptyIndex) {
  TempDir dir;
  auto index = NewFlatpakIndex(api::kScopeUser, {.base_dir = dir.path(), .locales = {}});
  EXPECT_TRUE(index->Refresh().has_value());
  EXPECT_FALSE(index->Lookup("org.example.Maps").has_value());
  EXPECT_EQ(index->RemoteFor("org.example.Maps"), "");
  EXPECT_TRUE(index->CategoryApps().empty());
}

TEST(FlatpakBaseDir, ByScopeAndEnvironment) {
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  struct Case {
    std::string scope;
    const char* xdg;
    const char* home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"system", "/x", "/h", "/var/lib/flatpak"},
      {"user", "/data", "/h", "/data/flatpak"},
      {"user", "", "/home/u", "/home/u/.local/share/flatpak"},
      {"other", nullptr, "/home/u", "/home/u/.local/share/flatpak"},
      {"user", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto dir = FlatpakBaseDir(c.scope);
    if (c.want.empty()) {
      EXPECT_FALSE(dir.has_value()) << c.scope;
    } else {
      ASSERT_TRUE(dir.has_value()) << c.scope;
      EXPECT_EQ(*dir, c.want);
    }
  }
  setenv("HOME", saved_home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

// One application in two branches, an older one listed last: the index keeps the newest
// branch's entry (branches compare as versions), and knows each add-on branch's version.
TEST(FlatpakIndex, NewestBranchWins) {
  TempDir dir;
  dir.Write("appstream/gamma/x86_64/active/appstream.xml", R"(<components origin="gamma">
  <component><id>org.example.App</id><name>Nine</name>
    <bundle type="flatpak">app/org.example.App/x86_64/9.0</bundle></component>
  <component><id>org.example.App</id><name>Ten</name>
    <bundle type="flatpak">app/org.example.App/x86_64/10.0</bundle></component>
  <component><id>org.example.App</id><name>Eight</name>
    <bundle type="flatpak">app/org.example.App/x86_64/8.0</bundle></component>
  <component type="addon"><id>org.example.App.Plug</id><extends>org.example.App</extends>
    <releases><release version="2.5"/></releases>
    <bundle type="flatpak">runtime/org.example.App.Plug/x86_64/2.0</bundle></component>
  <component type="addon"><id>org.example.App.Plug</id><extends>org.example.App</extends>
    <releases><release version="1.5"/></releases>
    <bundle type="flatpak">runtime/org.example.App.Plug/x86_64/1.0</bundle></component>
</components>)");
  auto index = NewFlatpakIndex(api::kScopeSystem, {.base_dir = dir.path(), .locales = {}});
  ASSERT_TRUE(index->Lookup("org.example.App").has_value());
  EXPECT_EQ(index->Lookup("org.example.App")->Name, "Ten");
  EXPECT_EQ(index->AddonVersion("org.example.App.Plug", "1.0"), "1.5");
  EXPECT_EQ(index->AddonVersion("org.example.App.Plug", "2.0"), "2.5");
  EXPECT_EQ(index->AddonVersion("org.example.App.Plug", "3.0"), "");
}

// An application that a later remote offers in a branch sorting after the first remote's:
// the remotes do not compete by branch, the first by name keeps the id.
TEST(FlatpakIndex, FirstRemoteWinsWhateverTheBranches) {
  for (const char* later : {"unstable", "testing", "99.0"}) {
    TempDir dir;
    auto catalogue = [](const std::string& remote, const std::string& branch) {
      return "<components origin=\"" + remote + "\"><component><id>org.x.Editor</id><name>" +
             remote + "</name><bundle type=\"flatpak\">app/org.x.Editor/x86_64/" + branch +
             "</bundle></component></components>";
    };
    dir.Write("appstream/flathub/x86_64/active/appstream.xml", catalogue("flathub", "stable"));
    dir.Write("appstream/zz-nightly/x86_64/active/appstream.xml", catalogue("zz-nightly", later));
    auto index = NewFlatpakIndex(api::kScopeSystem, {.base_dir = dir.path(), .locales = {}});
    EXPECT_EQ(index->RemoteFor("org.x.Editor"), "flathub") << later;
    ASSERT_TRUE(index->Lookup("org.x.Editor").has_value()) << later;
    EXPECT_EQ(index->Lookup("org.x.Editor")->Name, "flathub") << later;
    EXPECT_EQ(index->Lookup("org.x.Editor")->Remote, "flathub") << later;
  }
}

TEST(BranchLess, BranchesCompareAsVersions) {
  EXPECT_TRUE(branchLess("9.0", "10.0"));
  EXPECT_FALSE(branchLess("10.0", "9.0"));
  EXPECT_TRUE(branchLess("23.08", "24.08"));
  EXPECT_TRUE(branchLess("1.2", "1.10"));
  EXPECT_TRUE(branchLess("beta", "stable"));
  EXPECT_TRUE(branchLess("5", "5.1"));
  EXPECT_FALSE(branchLess("05", "5"));
  EXPECT_FALSE(branchLess("5", "05"));
}

TEST(BranchFromBundle, FourthPart) {
  EXPECT_EQ(branchFromBundle("app/x/x86_64/stable"), "stable");
  EXPECT_EQ(branchFromBundle("runtime/x/x86_64"), "");
  EXPECT_EQ(branchFromBundle("a/b/c/d/e"), "d");
  EXPECT_EQ(branchFromBundle(""), "");
}

}  // namespace
}  // namespace vendaro::appstream

namespace vendaro::appstream {
namespace {

std::string Bytes(const std::string& path) { return ReadFile(path); }

void Overwrite(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

uint32_t WordAt(const std::string& b, size_t i) {
  uint32_t v;
  std::memcpy(&v, b.data() + i * 4, 4);
  return v;
}

std::string WithWord(std::string b, size_t i, uint32_t v) {
  std::memcpy(b.data() + i * 4, &v, 4);
  return b;
}

class IndexCacheTest : public IndexTest {
 protected:
  std::string Cache() const { return dir_.path() + "/state/" + kIndexCacheFile; }
  std::shared_ptr<FlatpakIndex> Cached() const {
    std::filesystem::create_directories(dir_.path() + "/state");
    return NewFlatpakIndex(api::kScopeSystem,
                           {.base_dir = dir_.path(), .locales = {"de"}, .cache_path = Cache()});
  }
  std::string Beta() const { return dir_.path() + "/appstream/beta/x86_64/active/appstream.xml"; }
};

// A restart reads what the first load compiled instead of compiling again; a catalogue
// rewritten in place with its size and modification time kept is compiled anew all the same
// (its change time moved).
TEST_F(IndexCacheTest, SecondStartReadsTheCompiledIndex) {
  ASSERT_TRUE(Cached()->Refresh().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(Cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
  EXPECT_FALSE(std::filesystem::exists(Cache() + ".tmp"));
  auto restarted = Cached();
  EXPECT_EQ(restarted->Lookup("org.example.Beta")->Name, "Beta");
  EXPECT_EQ(restarted->Lookup("org.example.Maps")->Name, "Landkarten");
  EXPECT_EQ(restarted->AddonsOf("org.example.Atlas").size(), 1u);
  EXPECT_TRUE(restarted->Superseded("org.example.OldMaps"));
  struct stat again {};
  ASSERT_EQ(::stat(Cache().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino) << "the cache was written again";

  struct stat beta {};
  ASSERT_EQ(::stat(Beta().c_str(), &beta), 0);
  std::string xml = Bytes(Beta());
  xml.replace(xml.find("<name>Beta</name>"), 17, "<name>Zeta</name>");
  Overwrite(Beta(), xml);
  const timespec times[2] = {beta.st_atim, beta.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, Beta().c_str(), times, 0), 0);
  struct stat rewritten {};
  ASSERT_EQ(::stat(Beta().c_str(), &rewritten), 0);
  ASSERT_EQ(rewritten.st_ino, beta.st_ino);
  ASSERT_EQ(rewritten.st_size, beta.st_size);
  EXPECT_EQ(Cached()->Lookup("org.example.Beta")->Name, "Zeta");

  // Another modification time, or other locales, compile anew.
  xml.replace(xml.find("<name>Zeta</name>"), 17, "<name>Yeta</name>");
  Overwrite(Beta(), xml);
  const timespec later[2] = {beta.st_atim, {beta.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Beta().c_str(), later, 0), 0);
  EXPECT_EQ(Cached()->Lookup("org.example.Beta")->Name, "Yeta");
  auto french = NewFlatpakIndex(
      api::kScopeSystem, {.base_dir = dir_.path(), .locales = {"fr"}, .cache_path = Cache()});
  EXPECT_EQ(french->Lookup("org.example.Maps")->Name, "Cartes");
  EXPECT_EQ(Cached()->Lookup("org.example.Maps")->Name, "Landkarten");
}

// What the key holds of a catalogue file: each of these alone tells two files apart.
TEST(FileIdentity, EveryPartCounts) {
  struct stat base {};
  base.st_dev = 2049;
  base.st_ino = 1234;
  base.st_size = 5000;
  base.st_mtim = {1700000000, 5};
  base.st_ctim = {1700000100, 7};
  const struct {
    const char* part;
    void (*change)(struct stat&);
  } cases[] = {
      {"device", [](struct stat& s) { s.st_dev += 1; }},
      {"inode", [](struct stat& s) { s.st_ino += 1; }},
      {"size", [](struct stat& s) { s.st_size += 1; }},
      {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec += 1; }},
      {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }},
  };
  struct stat same = base;
  same.st_atim = {1800000000, 0};  // reading a catalogue changes nothing
  EXPECT_EQ(fileIdentity(same), fileIdentity(base));
  for (const auto& c : cases) {
    struct stat other = base;
    c.change(other);
    EXPECT_NE(fileIdentity(other), fileIdentity(base)) << c.part;
  }
}

// A cache file grown past its header, cut short under a loaded index or cut short before a
// restart raises no fault: a loaded index keeps its own copy, a new one compiles anew.
TEST_F(IndexCacheTest, ACacheThatChangesUnderTheIndexIsNoFault) {
  ASSERT_TRUE(Cached()->Refresh().has_value());
  const std::string good = Bytes(Cache());

  ASSERT_EQ(::truncate(Cache().c_str(), off_t{1} << 30), 0);
  EXPECT_EQ(Cached()->Lookup("org.example.Maps")->Name, "Landkarten");
  EXPECT_EQ(Bytes(Cache()), good);

  auto loaded = Cached();
  ASSERT_EQ(loaded->Lookup("org.example.Maps")->Name, "Landkarten");
  const auto counts = loaded->CategoryCounts();
  ASSERT_EQ(::truncate(Cache().c_str(), 64), 0);
  size_t n = 0;
  loaded->Each([&](const std::string&, const Enriched& e) {
    n += e.Name.empty() ? 0 : 1;
    return true;
  });
  EXPECT_GT(n, 3u);
  EXPECT_EQ(loaded->CategoryCounts(), counts);
  EXPECT_EQ(Cached()->Lookup("org.example.Beta")->Name, "Beta");
  EXPECT_EQ(Bytes(Cache()), good);
}

// A loaded index answers from the block as it was read: the same file rewritten in place
// with a sound index of other content changes none of its answers, while a new index reads
// the new content.
TEST_F(IndexCacheTest, ACacheRewrittenInPlaceIsNotReadTorn) {
  ASSERT_TRUE(Cached()->Refresh().has_value());
  auto loaded = Cached();
  ASSERT_EQ(loaded->Lookup("org.example.Beta")->Name, "Beta");
  const auto counts = loaded->CategoryCounts();
  const std::string read_path = Cache() + ".read";
  std::filesystem::create_hard_link(Cache(), read_path);  // the inode the index read

  std::string xml = Bytes(Beta());
  xml.replace(xml.find("<name>Beta</name>"), 17, "<name>Zeta</name>");
  Overwrite(Beta(), xml);
  ASSERT_EQ(Cached()->Lookup("org.example.Beta")->Name, "Zeta");
  const std::string newer = Bytes(Cache());
  Overwrite(read_path, newer);
  ASSERT_EQ(Bytes(read_path), newer);

  EXPECT_EQ(loaded->Lookup("org.example.Beta")->Name, "Beta");
  EXPECT_EQ(loaded->CategoryCounts(), counts);
  Overwrite(read_path, newer.substr(0, newer.size() / 3));
  EXPECT_EQ(loaded->Lookup("org.example.Beta")->Name, "Beta");
  EXPECT_EQ(loaded->Lookup("org.example.Maps")->Name, "Landkarten");
}

// The checks of a block each refuse one kind of damage that the checksum, resealed, no
// longer catches.
TEST_F(IndexCacheTest, EachBlockCheckRefusesItsDamage) {
  ASSERT_TRUE(Cached()->Refresh().has_value());
  const std::string good = Bytes(Cache());
  const size_t text_at = WordAt(good, 5) * 4;
  const std::string key = good.substr(text_at + WordAt(good, 7), WordAt(good, 8));
  ASSERT_TRUE(CompiledIndex::Open(good, key, nullptr).has_value());
  const uint32_t text_size = WordAt(good, 6);
  const size_t apps = WordAt(good, 9), first = apps, second = apps + 12;
  const size_t record = WordAt(good, first + 4);
  auto swapped = [&] {
    std::string b = good;
    std::memcpy(b.data() + first * 4, good.data() + second * 4, 48);
    std::memcpy(b.data() + second * 4, good.data() + first * 4, 48);
    return b;
  };
  const struct {
    const char* check;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"table bound", WithWord(good, 10, WordAt(good, 5)), "damaged index: application table"},
      {"string length in a table", WithWord(good, first + 1, text_size + 1),
       "damaged index: application ids"},
      {"sort order", swapped(), "damaged index: application ids"},
      {"string length in a record", WithWord(good, record + 1, text_size + 1),
       "damaged index: record"},
      {"record walk", WithWord(good, first + 5, WordAt(good, first + 5) + 1),
       "damaged index: record"},
  };
  for (const auto& c : cases) {
    std::string b = c.bytes;
    CompiledIndex::Seal(b);
    auto ix = CompiledIndex::Open(b, key, nullptr);
    ASSERT_FALSE(ix.has_value()) << c.check;
    EXPECT_EQ(ix.error().What(), c.want) << c.check;
  }
}

// A cache larger than the parts it is copied in: one byte changed anywhere the checksum covers
// (at either side of where one part ends and the next begins, and at the very end) is refused
// on reading, and the file as written reads.
TEST_F(IndexCacheTest, AReadRefusesAByteChangedAnywhere) {
  std::string xml = "<components>";
  for (int i = 0; i < 12; ++i) {
    xml += "<component><id>org.example.Big" + std::to_string(i) + "</id><name>Big</name><summary>" +
           std::string(60000, static_cast<char>('a' + i)) + "</summary></component>";
  }
  xml += "</components>";
  dir_.Write("appstream/zbig/x86_64/active/appstream.xml", xml);
  ASSERT_TRUE(Cached()->Refresh().has_value());
  const std::string good = Bytes(Cache());
  ASSERT_GT(good.size(), size_t{600} << 10);
  const size_t text_at = WordAt(good, 5) * 4;
  const std::string key = good.substr(text_at + WordAt(good, 7), WordAt(good, 8));
  ASSERT_TRUE(CompiledIndex::Read(Cache(), key).has_value());
  constexpr size_t kPart = size_t{256} << 10;
  for (const size_t at :
       {size_t{36}, kPart - 1, kPart, kPart + 1, 2 * kPart + 17, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    Overwrite(Cache(), bad);
    auto ix = CompiledIndex::Read(Cache(), key);
    ASSERT_FALSE(ix.has_value()) << at;
    EXPECT_EQ(ix.error().What(), "damaged index: checksum") << at;
  }
}

// The fuzzer's seeds are blocks of the current format: a seed of another version stops at the
// version check, and the fuzzer never reaches the checks behind it.
TEST(CompiledIndexSeeds, EverySeedOfTheFuzzerOpens) {
  size_t seeds = 0;
  for (const auto& file :
       std::filesystem::directory_iterator("../../../fuzz/corpus/compiled_index")) {
    ++seeds;
    std::string block = Bytes(file.path().string());
    CompiledIndex::Seal(block);
    auto ix = CompiledIndex::Open(block, "fuzz", nullptr);
    EXPECT_TRUE(ix.has_value()) << file.path() << ": " << ix.error().What();
  }
  EXPECT_GT(seeds, 0u);
}

// A catalogue bomb compiles into a small index; the rest of the catalogue is kept.
TEST_F(IndexCacheTest, ACatalogueBombStaysSmall) {
  const std::string big(64 * 1024, 'k');
  std::string bomb = "<components><component><id>org.example.Bomb</id><name>Bomb</name>";
  bomb += "<categories><category>Game</category></categories><keywords>";
  for (int i = 0; i < 300; ++i) bomb += "<keyword>" + big + "</keyword>";
  bomb +=
      "</keywords></component><component><id>org.example.Fine</id><name>Fine</name>"
      "</component></components>";
  dir_.Write("appstream/bomb/x86_64/active/appstream.xml.gz", GzipMember(bomb));
  auto index = Cached();
  ASSERT_TRUE(index->Refresh().has_value());
  EXPECT_EQ(index->Lookup("org.example.Fine")->Name, "Fine");
  const auto e = index->Lookup("org.example.Bomb");
  ASSERT_TRUE(e.has_value() && e->AppStream.has_value());
  size_t text = 0;
  for (const auto& k : e->AppStream->Keywords) text += k.size();
  EXPECT_LE(text, 1024u * 1024u);
  EXPECT_EQ(index->AppsInCategory("Game").count("org.example.Bomb"), 1u);
  index.reset();  // its write of the cache has ended
  EXPECT_LT(std::filesystem::file_size(Cache()), 3u * 1024u * 1024u);
}

// Remotes whose applications have long ids listed in a category again and again: the category
// listing, which names the id once per entry, stays within each remote's bound and the bound
// of all together instead of growing to a thousand times the catalogues, the other remotes
// keep theirs, and the block that holds it is read back by the next start.
TEST_F(IndexCacheTest, ACategoryListingStaysWithinItsBound) {
  std::string cats;
  for (int i = 0; i < 1000; ++i) cats += "<category>Game</category>";
  for (int r = 0; r < 5; ++r) {
    std::string wide = "<components>";
    for (int i = 0; i < 2; ++i) {
      wide += "<component><id>org.example.Wide" + std::to_string(r) + std::to_string(i) +
              std::string(60000, 'w') + "</id><categories>" + cats + "</categories></component>";
    }
    wide += "</components>";
    dir_.Write("appstream/wide" + std::to_string(r) + "/x86_64/active/appstream.xml.gz",
               GzipMember(wide));
  }
  auto index = Cached();
  ASSERT_TRUE(index->Refresh().has_value());
  std::map<std::string, size_t> listed;  // by remote
  const auto apps = index->CategoryApps();
  for (const auto& [cat, ids] : apps) {
    for (const auto& id : ids) listed[index->RemoteFor(id)] += id.size() + kCategoryEntryCost;
  }
  size_t total = 0;
  for (int r = 0; r < 5; ++r) {
    const size_t mine = listed["wide" + std::to_string(r)];
    EXPECT_LE(mine, kMaxCategoryListing) << r;
    total += mine;
  }
  EXPECT_GT(listed["wide0"], kMaxCategoryListing / 2);
  EXPECT_GT(total, kMaxCategoryListingTotal / 2);
  EXPECT_LE(total, kMaxCategoryListingTotal);
  EXPECT_THAT(apps.at("Game"), ::testing::Contains("org.example.Beta"));
  index.reset();  // its write of the cache has ended
  const std::string written = Bytes(Cache());
  const size_t text_at = WordAt(written, 5) * 4;
  const std::string key = written.substr(text_at + WordAt(written, 7), WordAt(written, 8));
  EXPECT_TRUE(CompiledIndex::Read(Cache(), key).has_value());
}

// A block that passes every bound but names one long text from many places, or lists long
// ids in more categories than the listing's bound, is refused: either would decode into far
// more than the block holds.
TEST_F(IndexCacheTest, ABlockThatDecodesIntoMoreThanItHoldsIsRefused) {
  const std::string summary(60000, 's');  // most of the text area
  dir_.Write("appstream/long/x86_64/active/appstream.xml",
             "<components><component><id>0.long</id><summary>" + summary +
                 "</summary></component></components>");
  ASSERT_TRUE(Cached()->Refresh().has_value());
  const std::string good = Bytes(Cache());
  const size_t text_at = WordAt(good, 5) * 4;
  const std::string key = good.substr(text_at + WordAt(good, 7), WordAt(good, 8));
  const size_t first = WordAt(good, 9);  // 0.long sorts first
  ASSERT_EQ(good.substr(text_at + WordAt(good, first), WordAt(good, first + 1)), "0.long");
  const size_t record = WordAt(good, first + 4);
  ASSERT_EQ(WordAt(good, record + 3), summary.size());
  // The description, left empty, names the summary's text.
  std::string shared = WithWord(WithWord(good, record + 4, WordAt(good, record + 2)), record + 5,
                                WordAt(good, record + 3));
  CompiledIndex::Seal(shared);
  auto ix = CompiledIndex::Open(shared, key, nullptr);
  ASSERT_FALSE(ix.has_value());
  EXPECT_EQ(ix.error().What(), "damaged index: shared text");

  // Built past the listing's bounds, which a load never does: of one remote, and of five
  // remotes each within its own.
  for (const auto& [count, remotes] : {std::pair{1000, 1}, {270, 5}}) {
    auto b = CompiledIndexBuilder::New("k");
    ASSERT_TRUE(b.has_value());
    std::vector<std::string> ids, names;
    std::vector<CompiledIndexBuilder::App> wide_apps;
    const std::vector<std::string_view> cats(count, "Game");
    for (int r = 0; r < remotes; ++r) {
      ids.push_back("org.example." + std::to_string(r) + std::string(60000, 'w'));
      names.push_back("wide" + std::to_string(r));
    }
    for (int r = 0; r < remotes; ++r) {
      Enriched e;
      e.Name = "Wide";
      wide_apps.push_back({ids[r], names[r], b->AddRecord(cats, e)});
    }
    auto block = b->Finish(wide_apps, {}, {}, {}, {});
    ASSERT_TRUE(block.has_value());
    auto wide = CompiledIndex::Open(block->bytes, "k", nullptr);
    ASSERT_FALSE(wide.has_value()) << remotes;
    EXPECT_EQ(wide.error().What(), "damaged index: category lists");
  }

  // Application ids made longer and longer prefixes of one long text: each comparison of the
  // order check would read the whole text. The check stops at the first id past what the text
  // area holds, before the comparisons add up.
  auto ids = CompiledIndexBuilder::New("k");
  ASSERT_TRUE(ids.has_value());
  std::vector<CompiledIndexBuilder::App> apps;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(fmt::format("a{:03}", i));
  for (const auto& name : names) {
    Enriched entry;
    if (apps.empty()) entry.Name = std::string(100000, 'n');
    apps.push_back({name, "r", ids->AddRecord({}, entry)});
  }
  auto built = ids->Finish(apps, {}, {}, {}, {});
  ASSERT_TRUE(built.has_value());
  std::string prefixes(built->bytes);
  const size_t table = WordAt(prefixes, 9), name_at = WordAt(prefixes, table + 4);
  ASSERT_EQ(WordAt(prefixes, name_at + 1), 100000u);
  for (uint32_t i = 0; i < 100; ++i) {
    prefixes = WithWord(prefixes, table + 12 * i, WordAt(prefixes, name_at));
    // The last one out of order: a walk of the whole table would be refused for that.
    prefixes = WithWord(prefixes, table + 12 * i + 1, i < 99 ? 90000 + i : 1000);
  }
  CompiledIndex::Seal(prefixes);
  auto sorted = CompiledIndex::Open(prefixes, "k", nullptr);
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().What(), "damaged index: shared text");
}

// A cache file that is damaged, cut short, of another version or made to point outside
// itself is never used: the index compiles the catalogues and writes a sound file again.
TEST_F(IndexCacheTest, DamagedCacheIsCompiledAnew) {
  ASSERT_TRUE(Cached()->Refresh().has_value());
  const std::string good = Bytes(Cache());
  ASSERT_GT(good.size(), 200u);
  auto sealed = [](std::string b) {
    CompiledIndex::Seal(b);
    return b;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  std::string text_flip = good;
  text_flip[text_flip.size() - 3] ^= 0x01;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 40)},
      {"truncated", good.substr(0, good.size() - 7)},
      {"grown", good + "xxxx"},
      {"byte flipped in the tables", flipped},
      {"byte flipped in the text", text_flip},
      {"another version", sealed(WithWord(good, 4, kCompiledIndexVersion + 1))},
      {"word count beyond the file", sealed(WithWord(good, 5, WordAt(good, 5) + 1000))},
      {"application table out of range", sealed(WithWord(good, 9, 0xfffffff0))},
      {"huge application count", sealed(WithWord(good, 10, 0x7fffffff))},
      {"huge superseded count", sealed(WithWord(good, 12, 0xffffffff))},
      {"group table out of range", sealed(WithWord(good, 13, 3))},
      {"text offset out of range", sealed(WithWord(good, 19, 0xffffff00))},
      {"record out of range", sealed(WithWord(good, 19 + 4, 0xffffff00))},
      {"huge record length", sealed(WithWord(good, 19 + 5, 0xfffffff0))},
      {"huge category count", sealed(WithWord(good, 19 + 7, 0x40000000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overwrite(Cache(), c.bytes);
    auto index = Cached();
    auto e = index->Lookup("org.example.Maps");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Name, "Landkarten");
    EXPECT_EQ(index->AddonCount("org.example.Maps"), 1);
    index.reset();  // its write of the cache has ended
    EXPECT_EQ(Bytes(Cache()), good);
  }
  // A directory in the cache's place: the index works from memory.
  std::filesystem::remove(Cache());
  std::filesystem::create_directory(Cache());
  EXPECT_EQ(Cached()->Lookup("org.example.Maps")->Name, "Landkarten");
}

// The index a logger holds up at the warning it is given.
std::shared_ptr<platform::Logger> HoldingLogger(testkit::Gate& gate, std::string_view warning) {
  return std::make_shared<platform::Logger>(
      platform::Level::kWarn, [&gate, warning = std::string(warning)](std::string_view line) {
        if (line.find(warning) != line.npos) gate.Pass();
      });
}

// A reload that is held up (here in the logger, reporting a catalogue it skips that only the
// reload sees) does not hold up queries: they answer from the content loaded before.
TEST_F(IndexCacheTest, QueriesDoNotWaitForAReload) {
  testkit::Gate gate;
  std::filesystem::create_directories(dir_.path() + "/state");
  auto index = NewFlatpakIndex(api::kScopeSystem, {.base_dir = dir_.path(),
                                                   .locales = {"de"},
                                                   .cache_path = Cache(),
                                                   .logger = HoldingLogger(gate, "remote=held")});
  ASSERT_EQ(index->RemoteFor("org.example.Beta"), "beta");
  std::filesystem::remove(Beta());
  dir_.Write("appstream/beta/x86_64/active/appstream.xml",
             "<components><component><id>org.example.Late</id></component></components>");
  dir_.Write("appstream/held/x86_64/active/appstream.xml", "<components><component>");

  auto reload = std::async(std::launch::async, [&] { return index->Refresh(); });
  ASSERT_TRUE(gate.WaitArrivals(1));
  EXPECT_EQ(index->RemoteFor("org.example.Beta"), "beta");
  EXPECT_EQ(index->RemoteFor("org.example.Late"), "");
  gate.Open();
  EXPECT_TRUE(reload.get().has_value());
  EXPECT_EQ(index->RemoteFor("org.example.Late"), "beta");
  EXPECT_EQ(index->RemoteFor("org.example.Beta"), "");
}

// The query that compiles the index answers before the cache is written; the next load
// reads the cache only once it is whole.
TEST_F(IndexCacheTest, TheFirstQueryDoesNotWaitForTheCacheWrite) {
  testkit::Gate gate;
  std::filesystem::create_directories(dir_.path() + "/state");
  {
    auto index = NewFlatpakIndex(
        api::kScopeSystem, {.base_dir = dir_.path(),
                            .locales = {"de"},
                            .cache_path = Cache(),
                            .logger = HoldingLogger(gate, "catalogue index cache not written")});
    // A directory in the cache's place: the write fails, and its warning is held.
    std::filesystem::create_directory(Cache());
    auto first = std::async(std::launch::async, [&] { return index->Lookup("org.example.Maps"); });
    ASSERT_TRUE(gate.WaitArrivals(1));
    // The write is held now; the query's answer must not be.
    const bool answered = first.wait_for(testkit::kBound / 2) == std::future_status::ready;
    gate.Open();
    ASSERT_TRUE(answered) << "the query waited for the cache write";
    EXPECT_EQ(first.get()->Name, "Landkarten");
  }
  // Once the index is gone its write has ended; with a place for it the cache is written
  // and read by the next start.
  std::filesystem::remove(Cache());
  ASSERT_TRUE(Cached()->Refresh().has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(Cache()));
  EXPECT_EQ(Cached()->Lookup("org.example.Maps")->Name, "Landkarten");
}

// A FIFO in a catalogue's or the cache's place is never opened for reading, which would
// wait for a writer: the catalogue is skipped, the cache compiled anew.
TEST_F(IndexCacheTest, FifoIsNotWaitedOn) {
  const std::string catalogue = dir_.path() + "/appstream/broken/x86_64/active/appstream.xml";
  for (const std::string& fifo : {catalogue, Cache()}) {
    SCOPED_TRACE(fifo);
    std::filesystem::create_directories(dir_.path() + "/state");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto index = Cached();
    EXPECT_TRUE(index->Refresh().has_value());
    EXPECT_EQ(index->Lookup("org.example.Maps")->Name, "Landkarten");
    EXPECT_FALSE(index->Lookup("org.example.Broken").has_value());
  }
}

TEST_F(IndexCacheTest, LeftoverTemporaryFileIsRemoved) {
  std::filesystem::create_directories(dir_.path() + "/state");
  EXPECT_TRUE(RemoveIndexCacheLeftover(Cache()).has_value());
  dir_.Write("state/" + std::string(kIndexCacheFile) + ".tmp", "half");
  dir_.Write("state/other.tmp", "not ours");
  ASSERT_TRUE(RemoveIndexCacheLeftover(Cache()).has_value());
  EXPECT_FALSE(std::filesystem::exists(Cache() + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/state/other.tmp"));
}

}  // namespace
}  // namespace vendaro::appstream

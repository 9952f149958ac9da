/*
 * Tests the AppImage install pipeline end to end with the InstallTest fixture: deriving names from
 * URLs, progress reporting, downloading or copying a local file into a staging file, extraction,
 * desktop entry and icon integration, and the row recorded in the database. Several tests plant
 * hard links or symbolic links at the staging or bin paths and check that the pipeline replaces
 * them instead of writing through them. The catalogue tests insert rows directly and program the
 * fake GitHub provider, then check the resolved URLs, the error texts and the catalogue rows
 * written back.
 */
#include "internal/adapter/appimage/install.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <utility>

#include "internal/adapter/appimage/install_fixture_test.hpp"
#include "internal/adapter/appimage/progress.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
namespace httptest = platform::http::httptest;
using testing::Bg;
using ::testing::ElementsAre;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using testing::InstallTest;
using ::testing::IsEmpty;
using testing::kUpdInfo;
using testing::Write;

// Traced cases: "Tool-2.0" is cut at "-2" because a digit follows that "-", while
// "App-1.2.3-x86_64" is kept whole because its last "-" is followed by "x". A query string keeps
// the suffix from being stripped, and trailing slashes are skipped before the last element is
// taken.
TEST(DeriveNameTest, LastElementWithoutSuffixAndVersion) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/d/App-1.2.3-x86_64.AppImage", "App-1.2.3-x86_64"},
      {"https://h/d/Tool-2.0.AppImage", "Tool"},
      {"https://h/d/Beta-0.9.AppImage", "Beta"},
      {"tool.appimage", "tool"},
      {"https://h/x/Thing.AppImage///", "Thing"},
      {"a.AppImage", "a"},
      {".AppImage", ""},
      {"-1.AppImage", "-1"},
      {"https://h/App.AppImage?dl=1", "App.AppImage?dl=1"},
      {"Name.appimage.AppImage", "Name"},
      {"", ""},
      {"/", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveNameFromURL(c.in), c.want) << c.in;
}

// With 1000 announced bytes, counting them one by one reports once per whole percent, 101 times in
// all. Values are scaled into the download share of the operation, so 100 percent arrives as 0.85,
// the same bound the install test puts on download signals.
TEST(ProgressReaderTest, OncePerWholePercentAndNothingWithoutALength) {
  std::vector<double> seen;
  progressReader r(1000, [&](double f) { seen.push_back(f); });
  for (int i = 0; i < 1000; ++i) r.Count(1);
  r.Count(500);                  // more than announced stays at the cap
  EXPECT_EQ(seen.size(), 101u);  // 0 to 100 percent
  EXPECT_DOUBLE_EQ(seen.back(), 0.85);
  std::vector<double> none;
  progressReader unknown(0, [&](double f) { none.push_back(f); });
  unknown.Count(12345);
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(InstallTest, FromAURLTheAppImageIsIntegratedAndRecorded) {
  const std::string url = Serve("/dl/Tool-2.0.AppImage", ToolImage());
  // The second Install call runs only when the first one fails, and only to print its error text.
  ASSERT_TRUE(backend_->Install(Bg(), "op1", url)) << ErrText(backend_->Install(Bg(), "x", url));

  const auto& p = backend_->paths();
  const std::string file = fs::Join(p.appsDir, "Tool.AppImage");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string desktop = fs::Join(p.desktopDir, "Tool.desktop");
  // Every Exec line is bound to the installed file through env DESKTOPINTEGRATION=1; TryExec and a
  // StartupWMClass holding the lowercased name are then appended after a blank line.
  EXPECT_EQ(fs::ReadFile(desktop).value(),
            "[Desktop Entry]\nType=Application\nName=Tool App\nExec=env DESKTOPINTEGRATION=1 " +
                file + " %F\nIcon=tool\nX-AppImage-Version=2.0.1\n\nTryExec=" + file +
                "\nStartupWMClass=tool");
  const std::string icon = fs::Join(p.iconDir, "hicolor/48x48/apps/tool.png");
  EXPECT_EQ(fs::ReadFile(icon).value(), "png");

  auto row = backend_->lookupInstalledFull("Tool").value();
  EXPECT_EQ(row.displayName, "Tool App");
  EXPECT_EQ(row.appimagePath, file);
  EXPECT_EQ(row.desktopFile, desktop);
  EXPECT_THAT(row.iconPaths, ElementsAre(icon));
  EXPECT_EQ(row.sourceURL, url);
  EXPECT_EQ(row.version, "2.0.1");
  // "github" comes from the gh-releases-zsync update information kUpdInfo that was packed into the
  // image.
  EXPECT_EQ(row.updateProvider, "github");
  EXPECT_THAT(row.updateConfig, HasSubstr(kUpdInfo));
  EXPECT_EQ(row.binSymlink, "");
  EXPECT_EQ(row.asSummary, "Makes tools");
  EXPECT_THAT(row.asJSON, HasSubstr("Utility"));
  EXPECT_LT(platform::Time::Now().Sub(row.installedAt), std::chrono::minutes(5));
  // An image with a desktop entry gets no link in ~/.local/bin.
  EXPECT_FALSE(Exists(fs::Join(home_, ".local/bin/tool")));

  auto signals = emitter_->SignalsFor("op1");
  // Expected sequence: "downloading <url>" at 0, then download steps at no more than 0.85, then
  // the three fixed steps checked below; at least four signals make signals.size() - 3 a valid
  // index.
  ASSERT_GE(signals.size(), 4u);
  EXPECT_EQ(signals.front().status, "downloading " + url);
  EXPECT_EQ(signals.front().progress, 0);
  std::vector<std::pair<double, std::string>> tail;
  for (size_t i = signals.size() - 3; i < signals.size(); ++i) {
    tail.emplace_back(signals[i].progress, signals[i].status);
  }
  EXPECT_THAT(tail, ElementsAre(std::pair{0.88, std::string("extracting Tool")},
                                std::pair{0.95, std::string("installing icons for Tool")},
                                std::pair{1.0, std::string("installed Tool")}));
  for (size_t i = 1; i + 3 < signals.size(); ++i) {
    EXPECT_EQ(signals[i].status, "downloading Tool");
    EXPECT_LE(signals[i].progress, 0.85);
  }
  ExpectNoLeftovers();

  // Installed once more in mode "error": refused before anything is fetched.
  const size_t requests = server_->RequestCount();
  auto again = backend_->Install(Bg(), "op2", url);
  EXPECT_EQ(ErrText(again),
            "package already installed: Tool (version 2.0.1) - re-run with --replace or "
            "--keep-both, or run `vendaro reinstall Tool`");
  EXPECT_TRUE(platform::Is(again.error(), api::ErrPackageAlreadyInstalled()));
  // An unchanged request count shows that the refusal happened before any download started.
  EXPECT_EQ(server_->RequestCount(), requests);
}

TEST_F(InstallTest, AStorageDirectoryWithASpaceGivesAQuotedExecPath) {
  // "~/My Apps" is expanded under home_, and its space forces the Exec path into double quotes.
  auto spaced = New("user", emitter_, db_, "~/My Apps", 2, "error", nullptr, providers_).value();
  ASSERT_TRUE(spaced->Install(Bg(), "op", Serve("/dl/Tool.AppImage", ToolImage())));
  const std::string file = fs::Join(home_, "My Apps/Tool.AppImage");
  const auto entry =
      fs::ReadFile(fs::Join(home_, "My Apps/exports/share/applications/Tool.desktop"));
  ASSERT_TRUE(entry);
  EXPECT_THAT(*entry, HasSubstr("\nExec=env DESKTOPINTEGRATION=1 \"" + file + "\" %F\n"));
}

// Names come from URLs, file names and catalogue ids: a link in the bin directory never
// takes the name of a program of the system, which it would stand in front of for everyone.
TEST_F(InstallTest, ABinLinkNeverTakesTheNameOfASystemProgram) {
  const std::string bin = backend_->paths().binDir;
  // "SH" is checked under its lowercase name, so names are compared without regard to case; each
  // install is removed again so the next name starts clean.
  for (const char* name : {"sh", "SH", "env"}) {
    SCOPED_TRACE(name);
    const std::string url = Serve(fmt::format("/{}-1.0.AppImage", name), Image({{"AppRun", "x"}}));
    ASSERT_TRUE(backend_->Install(Bg(), "op", url)) << "install failed";
    auto row = backend_->lookupInstalledFull(name);
    ASSERT_TRUE(row) << ErrText(row);
    EXPECT_EQ(row->binSymlink, "");
    struct stat st;
    // lstat rather than stat, so that even a dangling link at that name would fail the test.
    EXPECT_NE(::lstat(fs::Join(bin, lowerASCII(name)).c_str(), &st), 0);
    ASSERT_TRUE(backend_->Uninstall(Bg(), "rm", name));
  }
}

// A link of ours that already stands at such a name (made before that rule) is kept through
// a reinstall, not refused and then removed as the old installation's leftover.
TEST_F(InstallTest, ALinkOfOursAtTheNameOfASystemProgramStaysThroughAReinstall) {
  const std::string url = Serve("/env-1.0.AppImage", Image({{"AppRun", "x"}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", url)) << "install failed";
  const std::string path = backend_->lookupInstalledFull("env").value().appimagePath;
  const std::string link = fs::Join(backend_->paths().binDir, "env");
  // Makes the link and records it in the row by hand, as an earlier installation would have left
  // it.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(db_->Exec("UPDATE appimages SET bin_symlink = ? WHERE name = 'env'", {link}));

  ASSERT_TRUE(backend_->Reinstall(Bg(), "re", "env"));
  // After the reinstall the row still names the link, and the link still points at the same
  // installed file.
  EXPECT_EQ(backend_->lookupInstalledFull("env").value().binSymlink, link);
  char target[512] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << "the link is gone";
  EXPECT_EQ(std::string(target), path);
}

TEST_F(InstallTest, WithoutADesktopEntryALinkIsMadeInTheBinDirectory) {
  // An image holding only AppRun has no desktop entry, so the display name falls back to the
  // install name and a link named by the lowercased name "cli" is made.
  const std::string url = Serve("/CLI-1.0.AppImage", Image({{"AppRun", "x"}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", url)) << "";
  auto row = backend_->lookupInstalledFull("CLI").value();
  const std::string link = fs::Join(home_, ".local/bin/cli");
  EXPECT_EQ(row.binSymlink, link);
  EXPECT_EQ(row.desktopFile, "");
  EXPECT_EQ(row.displayName, "CLI");
  char target[512] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), row.appimagePath);
  // With no icons, icon_paths is stored as the JSON text null.
  EXPECT_EQ(
      db_->Query("SELECT icon_paths, appstream_json IS NULL FROM appimages").value()[0][0].Text(),
      "null");
}

TEST_F(InstallTest, FailedDownloadsAndUnpackingLeaveNothingBehind) {
  const std::string missing = server_->URL() + "/Missing.AppImage";
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {missing, "get " + missing + ": status 404"},
      {Serve("/Junk.AppImage", "no elf here"), "appimage-extract: not an ELF file"},
      {Serve("/Trunc.AppImage", testing::ElfStub("") + "hsqs-not-really"), "appimage-extract: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", c.url)), HasSubstr(c.want)) << c.url;
  }
  EXPECT_THAT(backend_->ListInstalled(Bg()).value(), IsEmpty());
  ExpectNoLeftovers();
  // ".AppImage" derives the empty name, as in DeriveNameTest, and an empty name is refused.
  EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", "http://127.0.0.1:1/x/.AppImage")),
              "could not derive AppImage name from http://127.0.0.1:1/x/.AppImage");
}

TEST_F(InstallTest, LinksInsideTheImageCannotReachOutsideIt) {
  Write(fs::Join(root_, "secret.desktop"), "[Desktop Entry]\nName=Secret\n");
  Write(fs::Join(root_, "icons/hicolor/48x48/apps/x.png"), "secret");
  // x.desktop is a link to an absolute path on the host, outside the packed tree.
  const std::string bad_entry =
      Serve("/Bad.AppImage", Image({{"x.desktop", "->" + fs::Join(root_, "secret.desktop")}}));
  // An entry out of the image is no entry: nothing of the host's file is read.
  ASSERT_TRUE(backend_->Install(Bg(), "op", bad_entry)) << "install failed";
  EXPECT_EQ(backend_->lookupInstalledFull("Bad").value().desktopFile, "");
  EXPECT_FALSE(Exists(fs::Join(AppsDir(), "exports/share/applications/Bad.desktop")));
  ExpectNoLeftovers();

  // The icon directory is a link out of the tree, and "up" climbs out through "..", so no icon may
  // be found through either.
  const std::string bad_icons =
      Serve("/Icons.AppImage", Image({{"x.desktop", "[Desktop Entry]\nIcon=x\n"},
                                      {"usr/share/icons", "->" + fs::Join(root_, "icons")},
                                      {"up", "->../../../.."}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", bad_icons));
  EXPECT_THAT(backend_->lookupInstalledFull("Icons").value().iconPaths, IsEmpty());
}

TEST_F(InstallTest, FromALocalFileIncludingTheInstalledFileItself) {
  const std::string src = fs::Join(root_, "Local-3.1.AppImage");
  ASSERT_TRUE(fs::WriteFileAtomic(src, ToolImage(), 0644));
  ASSERT_TRUE(backend_->Install(Bg(), "op", src)) << "";
  auto row = backend_->lookupInstalledFull("Local").value();
  EXPECT_EQ(row.sourceURL, "file://" + src);
  EXPECT_EQ(emitter_->SignalsFor("op")[0].status, "copied " + src + " → " + row.appimagePath);

  auto keep_both = New("user", emitter_, db_, "", 2, "keep-both", nullptr, providers_).value();
  // A keep-both backend installs the installed file onto itself; equal content afterwards shows
  // that the copy was not truncated by reading and writing the same file.
  ASSERT_TRUE(keep_both->Install(Bg(), "op", row.appimagePath));
  EXPECT_EQ(fs::ReadFile(row.appimagePath).value(), fs::ReadFile(src).value());
  EXPECT_EQ(keep_both->lookupInstalledFull("Local").value().sourceURL,
            "file://" + row.appimagePath);

  EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", fs::Join(root_, "none.AppImage"))),
              HasSubstr("open " + fs::Join(root_, "none.AppImage") + ": no such file"));
  // The root names no file: the open reports it.
  EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", "/")), HasSubstr("open /: is a directory"));
  // A FIFO is checked only for an error starting "open ".
  ASSERT_EQ(::mkfifo(fs::Join(root_, "Fifo.AppImage").c_str(), 0600), 0);
  EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", fs::Join(root_, "Fifo.AppImage"))),
              HasSubstr("open "));
}

// The storage directory may be one that another user can write to: a second name of a file
// of someone else planted at the staging path is replaced, never written through.
TEST_F(InstallTest, AFilePlantedAtTheStagingPathIsNeverWrittenThrough) {
  const std::string src = fs::Join(root_, "Local-3.1.AppImage");
  ASSERT_TRUE(fs::WriteFileAtomic(src, ToolImage(), 0644));
  const std::string victim = fs::Join(root_, "victim");
  ASSERT_TRUE(fs::WriteFileAtomic(victim, "keep", 0600));
  ASSERT_TRUE(fs::MkdirAll(AppsDir(), 0755));
  // A hard link to victim stands at the staging name Local.AppImage.tmp before the install.
  ASSERT_EQ(::link(victim.c_str(), fs::Join(AppsDir(), "Local.AppImage.tmp").c_str()), 0);

  ASSERT_TRUE(backend_->Install(Bg(), "op", src)) << "";
  EXPECT_TRUE(fs::ReadFile(victim).value() == "keep") << "the staged image went into it";
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unchanged content and mode, and a link count of 1, show that the staging name was replaced
  // instead of being opened for writing.
  EXPECT_EQ(st.st_nlink, 1u);
}

// Calls swap when integration reports that it starts on a staged file.
class swappingEmitter : public testkit::RecordingEmitter {
 public:
  explicit swappingEmitter(std::function<void()> swap) : swap_(std::move(swap)) {}
  void EmitProgress(const std::string& id, double progress, const std::string& status) override {
    // std::exchange clears swap_ before calling it, so the swap runs at most once whatever signals
    // follow.
    if (status.starts_with("extracting ") && swap_) std::exchange(swap_, nullptr)();
    RecordingEmitter::EmitProgress(id, progress, status);
  }

 private:
  std::function<void()> swap_;
};

// A staged file swapped for a link once it is written (the storage directory may be one that
// another user can write to) is neither read nor made executable through that link.
TEST_F(InstallTest, AStagedFileSwappedForALinkIsNotFollowed) {
  const std::string src = fs::Join(root_, "Local-3.1.AppImage");
  ASSERT_TRUE(fs::WriteFileAtomic(src, ToolImage(), 0644));
  const std::string victim = fs::Join(root_, "victim.AppImage");
  ASSERT_TRUE(fs::WriteFileAtomic(victim, ToolImage(), 0600));
  const std::string staging = fs::Join(AppsDir(), "Local.AppImage.tmp");
  // The swap removes the written staging file and puts a symbolic link to victim at its name just
  // as extraction is announced.
  auto emitter = std::make_shared<swappingEmitter>([&] {
    ASSERT_EQ(::unlink(staging.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), staging.c_str()), 0);
  });
  auto backend = New("user", emitter, db_, "", 2, "error", nullptr, providers_).value();

  (void)backend->Install(Bg(), "op", src);
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(backend->lookupInstalledFull("Local").has_value());
}

TEST_F(InstallTest, CatalogueEntriesResolveToDownloads) {
  const std::string url = Serve("/Krita-5.AppImage", ToolImage());
  CatalogEntry("Krita", url, "");
  // The lowercase "krita" finds the catalogue id "Krita".
  ASSERT_TRUE(backend_->Install(Bg(), "op", "krita")) << "";
  EXPECT_TRUE(backend_->lookupInstalledFull("Krita"));

  const std::string gh_url = Serve("/gh/Tool.AppImage", ToolImage());
  CatalogEntry("FromGitHub", "", "own/tool");
  // Release fields here are the download URL, the zsync URL and the version "9.9", which the
  // desktop entry's version then overrides.
  providers_->github["own/tool"] = Release{gh_url, "https://z/Tool.zsync", "9.9"};
  ASSERT_TRUE(backend_->Install(Bg(), "gh", "FromGitHub"));
  EXPECT_EQ(emitter_->SignalsFor("gh")[0].status, "resolving own/tool latest release");
  auto row = backend_->lookupInstalledFull("FromGitHub").value();
  EXPECT_EQ(row.zsyncURL, "https://z/Tool.zsync");
  EXPECT_EQ(row.version, "2.0.1");  // the desktop entry's version wins
  // The URLs resolved from GitHub are written back into the catalogue row.
  auto stored = db_->Query(
                       "SELECT download_url, zsync_url FROM appimage_catalog WHERE id = "
                       "'FromGitHub'")
                    .value();
  EXPECT_EQ(stored[0][0].Text(), gh_url);
  EXPECT_EQ(stored[0][1].Text(), "https://z/Tool.zsync");
}

TEST_F(InstallTest, CatalogueFailures) {
  CatalogEntry("Dead", "", "own/none");
  // A failure that wraps no_release marks the entry unresolvable_at, which hides it from Search;
  // the plain "rate limited" failure is only reported.
  providers_->github["own/none"] =
      platform::Fail(platform::Wrap("github own/none", providers_->no_release));
  CatalogEntry("Broken", "", "own/broken");
  providers_->github["own/broken"] = platform::Fail("rate limited");
  // An entry with only a homepage names no file to download.
  CatalogEntry("Site", "", "", "https://site.example");
  CatalogEntry("a/b", "http://127.0.0.1:1/x.AppImage", "");

  auto dead = backend_->Install(Bg(), "op", "Dead");
  EXPECT_EQ(ErrText(dead),
            "Dead has no installable release on GitHub (own/none): github own/none: no "
            "installable release; hiding it from the catalog");
  EXPECT_TRUE(platform::Is(dead.error(), providers_->no_release));
  EXPECT_FALSE(db_->Query("SELECT unresolvable_at FROM appimage_catalog WHERE id = 'Dead'")
                   .value()[0][0]
                   .IsNull());
  EXPECT_THAT(backend_->Search(Bg(), "dead").value(), IsEmpty());

  EXPECT_EQ(ErrText(backend_->Install(Bg(), "op", "Broken")),
            "github resolve own/broken: rate limited");
  EXPECT_EQ(ErrText(backend_->Install(Bg(), "op", "Site")),
            "catalog entry \"Site\" has no direct AppImage URL (homepage: https://site.example) "
            "- try another backend or pass URL explicitly");
  auto missing = backend_->Install(Bg(), "op", "Nothing");
  EXPECT_EQ(ErrText(missing),
            "package not found: catalog has no entry for \"Nothing\" (refresh or pass URL)");
  EXPECT_TRUE(platform::Is(missing.error(), api::ErrPackageNotFound()));
  // An id that is no single file name is never used as one.
  EXPECT_EQ(ErrText(backend_->Install(Bg(), "op", "a/b")), "invalid AppImage name \"a/b\"");
}

// A feed or a release answer that names an FTP (or any other) URL for an entry: the daemon
// fetches catalogue entries over http and https only, and connects nowhere else.
TEST_F(InstallTest, CatalogueDownloadsAreHttpOnly) {
  // A non-blocking loopback listener on an ephemeral port: if the daemon connected, accept would
  // return that connection, so a failing accept proves no connection was made.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The scheme is written in capitals, so the http/https check has to reject it regardless of
  // case.
  const std::string ftp = fmt::format("FTP://127.0.0.1:{}/Tool.AppImage", ntohs(addr.sin_port));
  transferLimits limits;
  // A short header limit keeps a transfer that was wrongly attempted from holding the test.
  limits.headers = std::chrono::milliseconds(100);
  backend_->setTransferLimits(limits);
  CatalogEntry("Listed", ftp, "");
  CatalogEntry("Released", "", "own/ftp");
  providers_->github["own/ftp"] = Release{ftp, "", "2.0", ""};
  for (const char* id : {"Listed", "Released"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(ErrText(backend_->Install(Bg(), "op", id)),
                HasSubstr("download URL must be http or https"));
    EXPECT_FALSE(backend_->lookupInstalledFull(id));
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection was made";
  ::close(listener);
}

}  // namespace
}  // namespace vendaro::appimage

/*
 * Tests the nix adapter's query paths: search, package details, the installed list, the update
 * check and locked flake references. Each Backend builds an adapter around a fake nix program that
 * answers argument patterns, where "*" matches any text, and records its calls. ServeHits starts a
 * local HTTP server that plays the search service, and an empty service URL makes that service
 * fail. The WithDB fixture adds a database for the service and metadata caches, and ClearCalls
 * after setup keeps only the calls a test makes itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/nix/fake_nix_test.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/json.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {
namespace {

using platform::Context;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Server;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const Context& kCtx = testkit::Background();
const std::string kHash(32, 'b');

// Replies to every request with one hit per attribute, using it as both attribute name and pname,
// with version "9.9" and description "from the service". status lets a test send other codes, and
// the request itself is ignored.
std::unique_ptr<Server> ServeHits(std::vector<std::string> attrs, int status = 200) {
  auto s = Server::Start([attrs, status](const ReceivedRequest&, std::stop_token) {
    std::string hits;
    for (const auto& a : attrs) {
      if (!hits.empty()) hits += ",";
      hits += R"({"_source":{"package_attr_name":")" + a + R"(","package_pname":")" + a +
              R"(","package_pversion":"9.9",)"
              R"("package_description":"from the service"}})";
    }
    Reply r;
    r.status = status;
    r.body = R"({"hits":{"hits":[)" + hits + "]}}";
    return r;
  });
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// The search text of a request the service received.
std::string QueryOf(const ReceivedRequest& req) {
  auto j = platform::ParseJson(req.body);
  if (!j) return "<bad body>";
  // Follows the nesting of the client's query: the first must clause, its first dis_max query,
  // then the multi_match text.
  return (*j)["query"]["bool"]["must"][0]["dis_max"]["queries"][0]["multi_match"]["query"];
}

std::string ProfileJSON(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& e : elements) out += (out.empty() ? "" : ",") + e;
  return R"({"version":3,"elements":{)" + out + "}}";
}

// Builds one profile element with a single store path. Values are pasted in unescaped, so they
// must hold no quotes.
std::string Element(const std::string& key, const std::string& attr, const std::string& original,
                    const std::string& url, const std::string& store) {
  return "\"" + key + R"(":{"attrPath":")" + attr + R"(","originalUrl":")" + original +
         R"(","url":")" + url + R"(","storePaths":[")" + store + R"("]})";
}

std::vector<std::string> IDs(const std::vector<api::SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.ID);
  return ids;
}

// Runs both policies against one service that answers with a library and a plain package; only
// show_dev keeps the library. An empty call list shows that a working service skips both the local
// search and enrichment. The service sees the query trimmed and a size of 50, and a blank query
// returns nothing.
TEST(Search, ServiceFirstWithLibraryFilter) {
  auto server = ServeHits({"haskellPackages.pandoc", "pandoc"});
  for (bool show_dev : {false, true}) {
    Backend b;
    api::NixPolicy p;
    p.ShowDeveloperPackages = show_dev;
    b.Build("user", p, nullptr, server->URL() + "/backend");
    b.fake.ClearCalls();
    auto hits = b.adapter->Search(kCtx, "  Pandoc ");
    ASSERT_TRUE(hits.has_value()) << hits.error().What();
    if (show_dev) {
      EXPECT_THAT(IDs(*hits), ElementsAre("haskellPackages.pandoc", "pandoc"));
    } else {
      EXPECT_THAT(IDs(*hits), ElementsAre("pandoc"));
    }
    EXPECT_THAT(b.fake.Calls(), IsEmpty());  // no local search, no enrichment
  }
  EXPECT_EQ(QueryOf(server->Requests().at(0)), "Pandoc");
  auto body = platform::ParseJson(server->Requests().at(0).body);
  EXPECT_EQ((*body)["size"], 50);

  Backend b;
  b.Build("user");
  auto none = b.adapter->Search(kCtx, " \t ");
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(Search, LocalFallback) {
  platform::CapturingLogger log;
  Backend b;
  b.Build("user", {}, nullptr, "", log.logger());  // the service fails
  b.fake.Answer(
      "*search nixpkgs hello --json",
      R"({"legacyPackages.x86_64-linux.hello":{"pname":"","version":"2.12.1",)"
      R"("description":"Says hello"},)"
      R"("legacyPackages.x86_64-linux.python312Packages.requests":{"pname":"requests"}})");
  b.fake.Answer("*search nixpkgs broken --json", "{not json");
  b.fake.Answer("*search nixpkgs deep --json",
                R"({"legacyPackages.x86_64-linux.deep":{"pname":"deep","meta":)" +
                    testkit::DeepArrays() + "}}");
  b.fake.Script("*search nixpkgs gone --json", "echo 'error: cannot fetch nixpkgs' >&2; exit 1\n");
  b.fake.Answer("*search nixpkgs --json -- -x", "{}");
  b.fake.ClearCalls();

  auto hits = b.adapter->Search(kCtx, "hello");
  ASSERT_TRUE(hits.has_value()) << hits.error().What();
  // One hit: python312Packages.requests is dropped as a library under the default policy. Name
  // falls back to the id because pname is empty.
  ASSERT_EQ(hits->size(), 1u);
  const auto& h = hits->front();
  EXPECT_EQ(h.ID, "hello");
  EXPECT_EQ(h.AppID, "hello");
  EXPECT_EQ(h.Name, "hello");
  EXPECT_EQ(h.Version, "2.12.1");
  EXPECT_EQ(h.Summary, "Says hello");
  EXPECT_EQ(h.Backend, "nix");
  EXPECT_EQ(h.Source, "nixpkgs");
  EXPECT_NE(log.Find({"level=DEBUG", "nix search API failed, falling back to local"}), "");

  api::NixPolicy dev;
  dev.ShowDeveloperPackages = true;
  b.adapter->SetPolicy(dev);
  hits = b.adapter->Search(kCtx, "hello");
  ASSERT_TRUE(hits.has_value());
  EXPECT_THAT(IDs(*hits), UnorderedElementsAre("hello", "python312Packages.requests"));

  auto broken = b.adapter->Search(kCtx, "broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().What().starts_with("nix search parse: ")) << broken.error().What();
  auto deep = b.adapter->Search(kCtx, "deep");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().What(), "nix search parse: json: nested too deeply");

  // A failing search is an error with the tool's message, not "no hits".
  auto gone = b.adapter->Search(kCtx, "gone");
  ASSERT_FALSE(gone.has_value());
  // The message keeps nix's stderr line after the exit status, without its "error: " prefix.
  EXPECT_EQ(gone.error().What(), "nix search: exit status 1: cannot fetch nixpkgs");

  // A query that looks like an option stays an operand.
  auto dash = b.adapter->Search(kCtx, "-x");
  ASSERT_TRUE(dash.has_value()) << dash.error().What();
  EXPECT_THAT(b.fake.Calls().back().args, ElementsAre("search", "nixpkgs", "--json", "--", "-x"));

  Backend missing;
  missing.Build("user");
  // A program path that does not exist fails the local search with the "nix search: " prefix too.
  missing.adapter = NewWithOptions("user", nullptr, nullptr, nullptr, {},
                                   Options{.search = {.endpoint = missing.DownURL()},
                                           .config_path = missing.ConfigFile(),
                                           .program = "/nonexistent/nix"});
  auto cannot = missing.adapter->Search(kCtx, "hello");
  ASSERT_FALSE(cannot.has_value());
  EXPECT_TRUE(cannot.error().What().starts_with("nix search: ")) << cannot.error().What();
}

// Opens a database in a fresh directory for each test; TearDown closes it before removing the
// directory.
class WithDB : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nix-db-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = storage::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().What();
    db_ = *db;
  }
  void TearDown() override {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<storage::DB> db_;
};

// The service answers for "openssl" while the profile holds its "dev" output. Both rounds show the
// profile's name and store-path version over the service's "9.9", but keep the service summary.
TEST_F(WithDB, DetailsFromServiceCachedAndOverlaid) {
  auto server = ServeHits({"openssl_3", "openssl"});
  Backend b;
  b.Build("user", {}, db_, server->URL() + "/backend");
  b.fake.Answer("*profile list --json",
                ProfileJSON({Element("openssl", "legacyPackages.x86_64-linux.openssl.dev",
                                     "flake:nixpkgs", "github:NixOS/nixpkgs/r1",
                                     "/nix/store/" + kHash + "-openssl-3.0.14-dev")}));
  for (int round = 0; round < 2; ++round) {
    auto pkg = b.adapter->GetDetails(kCtx, "openssl.dev");
    ASSERT_TRUE(pkg.has_value()) << pkg.error().What();
    EXPECT_EQ(pkg->ID, "openssl.dev");
    EXPECT_EQ(pkg->AppID, "openssl.dev");
    EXPECT_EQ(pkg->Name, "openssl (dev)");
    EXPECT_EQ(pkg->Version, "3.0.14-dev");
    EXPECT_EQ(pkg->Summary, "from the service");
  }
  // The service was asked once, for the attribute without its output; the second answer
  // came from the cache, stored under the index name with "#2".
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(QueryOf(server->Requests()[0]), "openssl");
  auto rows = db_->Query("SELECT idx, attr FROM nix_es_cache");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].Text(), "latest-48-nixos-unstable#2");
  EXPECT_EQ((*rows)[0][1].Text(), "openssl");

  // Not installed: the service's package as it is.
  auto other = b.adapter->GetDetails(kCtx, "openssl_3");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ID, "openssl_3");
  EXPECT_EQ(other->Name, "openssl_3");
  EXPECT_EQ(other->Version, "9.9");
}

// The service answers only with "something-else", so every lookup finds no match and falls to the
// local exact search without a debug log. The patterns use "*" for the backslashes quoteMeta adds:
// "^gtk*3$" stands for "^gtk\+3$". The failing profile listing only skips the metadata step.
TEST(Details, LocalLookup) {
  platform::CapturingLogger log;
  auto server = ServeHits({"something-else"});
  Backend b;
  b.Build("user", {}, nullptr, server->URL() + "/backend", log.logger());
  b.fake.Answer("*search nixpkgs ^gtk*3$ --json",
                R"({"legacyPackages.x86_64-linux.gtk+3":{"pname":"","version":"3.24",)"
                R"("description":"Toolkit"}})");
  b.fake.Answer("*search nixpkgs ^a*b*c*$ --json", "{}");
  b.fake.Answer("*search nixpkgs ^bad$ --json", "[1]");
  b.fake.Answer("*search nixpkgs ^fails$ --json", "", 1);
  b.fake.Answer("*profile list --json", "", 1);
  b.fake.ClearCalls();

  auto pkg = b.adapter->GetDetails(kCtx, "gtk+3");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().What();
  EXPECT_EQ(pkg->ID, "gtk+3");
  EXPECT_EQ(pkg->Name, "gtk+3");
  EXPECT_EQ(pkg->Version, "3.24");
  EXPECT_EQ(pkg->Summary, "Toolkit");
  // Description repeats the summary, the only text the local search gives.
  EXPECT_EQ(pkg->Description, "Toolkit");
  EXPECT_EQ(pkg->Backend, "nix");
  EXPECT_EQ(b.fake.Calls().at(0).args.at(2), "^gtk\\+3$");
  EXPECT_EQ(log.Find({"GetDetails API failed"}), "");  // no hit is no failure

  auto missing = b.adapter->GetDetails(kCtx, "a.b[c]");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "package not found: a.b[c]");
  EXPECT_EQ(b.fake.Calls().back().args.at(2), "^a\\.b\\[c\\]$");
  EXPECT_TRUE(platform::Is(missing.error(), api::ErrPackageNotFound()));

  auto bad = b.adapter->GetDetails(kCtx, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("nix search parse: ")) << bad.error().What();

  auto fails = b.adapter->GetDetails(kCtx, "fails");
  ASSERT_FALSE(fails.has_value());
  // Without stderr text, the message ends at the exit status.
  EXPECT_EQ(fails.error().What(), "nix search exact: exit status 1");

  // With the service down, the failure is logged at debug level with the requested attribute
  // before the local search runs.
  Backend down;
  down.Build("user", {}, nullptr, "", log.logger());
  down.fake.Answer("*search nixpkgs*", "{}");
  (void)down.adapter->GetDetails(kCtx, "x");
  EXPECT_NE(log.Find({"level=DEBUG", "nix GetDetails API failed, falling back to local", "attr=x"}),
            "");
}

// A system-scope adapter lists the default profile with "--profile". firefox's store path is a
// real directory under dir_, so only its ".desktop" file becomes a desktop id. The metadata row is
// put straight into the cache, keyed by flake URL and attribute; its two developers are split by a
// control character and come back joined as "ann, bob".
TEST_F(WithDB, ListInstalled) {
  const auto store = dir_ / "store";
  const auto app = store / (kHash + "-firefox-130.0");
  std::filesystem::create_directories(app / "share/applications");
  std::ofstream(app / "share/applications/firefox.desktop") << "[Desktop Entry]\n";
  std::ofstream(app / "share/applications/notes.txt") << "x";

  Backend b;
  b.Build("system", {}, db_);
  b.fake.Answer(
      "*profile list --profile /nix/var/nix/profiles/default --json",
      ProfileJSON(
          {Element("firefox", "legacyPackages.x86_64-linux.firefox", "flake:nixpkgs",
                   "github:NixOS/nixpkgs/r1", app.string()),
           Element("openssl", "legacyPackages.x86_64-linux.openssl.dev", "flake:nixpkgs",
                   "github:NixOS/nixpkgs/r1", "/nix/store/" + kHash + "-openssl-3-dev"),
           Element("rich", "legacyPackages.x86_64-linux.python3Packages.rich", "flake:nixpkgs",
                   "github:NixOS/nixpkgs/r1", "/nix/store/" + kHash + "-python3.12-rich-13.7")}));
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nix_meta_cache VALUES ('github:NixOS/nixpkgs/r1', 'firefox',"
                " 'Web browser', NULL, 'https://firefox.example', 'MPL-2.0', 'ann\x1f"
                "bob')"));
  b.fake.ClearCalls();

  auto list = b.adapter->ListInstalled(kCtx);
  ASSERT_TRUE(list.has_value()) << list.error().What();
  // Only firefox is listed: the openssl dev output and the python package are hidden by the
  // default policy.
  ASSERT_EQ(list->size(), 1u);
  const auto& ff = list->front();
  EXPECT_EQ(ff.ID, "firefox");
  EXPECT_EQ(ff.AppID, "firefox");
  EXPECT_EQ(ff.Name, "firefox");
  EXPECT_EQ(ff.Version, "130.0");
  EXPECT_EQ(ff.Backend, "nix");
  EXPECT_EQ(ff.Scope, "system");
  // Nothing here sets an install time, so it stays zero.
  EXPECT_TRUE(ff.InstalledAt.IsZero());
  EXPECT_THAT(ff.DesktopIDs, ElementsAre("firefox.desktop"));
  EXPECT_EQ(ff.Summary, "Web browser");
  EXPECT_EQ(ff.Description, "Web browser");
  EXPECT_EQ(ff.Homepage, "https://firefox.example");
  EXPECT_EQ(ff.License, "MPL-2.0");
  ASSERT_TRUE(ff.AppStream.has_value());
  EXPECT_EQ(ff.AppStream->Developer, "ann, bob");
  EXPECT_THAT(b.fake.Calls().at(0).args, ElementsAre("profile", "list", "--profile",
                                                     "/nix/var/nix/profiles/default", "--json"));

  api::NixPolicy dev;
  dev.ShowDeveloperPackages = true;
  b.adapter->SetPolicy(dev);
  list = b.adapter->ListInstalled(kCtx);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 3u);
  for (const auto& p : *list) {
    if (p.ID == "python3Packages.rich") {
      EXPECT_EQ(p.Version, "13.7");
    }
    if (p.ID == "openssl.dev") {
      EXPECT_EQ(p.Name, "openssl (dev)");
    }
  }
}

TEST(Installed, ProfileListFailures) {
  // A nix without "profile list --json" (Debian's 2.8): an error with the tool's message,
  // never an empty profile.
  Backend b;
  b.Build("user");
  b.fake.Script("*profile list --json",
                "echo \"error: unrecognised flag '--json'\" >&2\n"
                "echo \"Try 'nix --help' for more information.\" >&2\nexit 1\n");
  const std::string want = "nix profile list: exit status 1: unrecognised flag '--json'";
  // ListInstalled and CheckUpdates both return the listing error unchanged. Its message keeps only
  // the first stderr line, without "error: ", and the process exit status can still be recovered
  // from it with platform::As.
  auto installed = b.adapter->ListInstalled(kCtx);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().What(), want);
  auto updates = b.adapter->CheckUpdates(kCtx);
  ASSERT_FALSE(updates.has_value());
  EXPECT_EQ(updates.error().What(), want);
  EXPECT_NE(platform::As<platform::process::ExitStatus>(updates.error()), nullptr);

  Backend bad;
  bad.Build("user");
  // Output with no "version" is a parse error, not an empty list.
  bad.fake.Answer("*profile list --json", R"({"elements":[]})");
  auto list = bad.adapter->ListInstalled(kCtx);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().What().starts_with("nix profile parse: ")) << list.error().What();
  auto upd = bad.adapter->CheckUpdates(kCtx);
  ASSERT_FALSE(upd.has_value());
  EXPECT_TRUE(upd.error().What().starts_with("nix profile parse: "));

  Backend missing;
  missing.Build("user");
  missing.adapter =
      NewWithOptions("user", nullptr, nullptr, nullptr, {},
                     Options{.config_path = missing.ConfigFile(), .program = "/nonexistent/nix"});
  list = missing.adapter->ListInstalled(kCtx);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().What().starts_with("nix profile list: ")) << list.error().What();
}

// Five elements: hello and jq share flake:nixpkgs, mine has its own flake, gone's flake fails, and
// local has no original URL. That makes three metadata calls, one per flake. Only hello is out of
// date, because its revision "old" (with the narHash query dropped) differs from the locked "new".
// Its version comes from the store path, and nothing fills NewVersion or DownloadSize.
TEST(Updates, OneRefreshedMetadataPerFlake) {
  platform::CapturingLogger log;
  Backend b;
  b.Build("user", {}, nullptr, "", log.logger());
  const std::string store = "/nix/store/" + kHash;
  b.fake.Answer("*profile list --json",
                ProfileJSON({Element("hello", "legacyPackages.x86_64-linux.hello", "flake:nixpkgs",
                                     "github:NixOS/nixpkgs/old?narHash=x", store + "-hello-2.12"),
                             Element("jq", "legacyPackages.x86_64-linux.jq", "flake:nixpkgs",
                                     "github:NixOS/nixpkgs/new", store + "-jq-1.7"),
                             Element("mine", "packages.x86_64-linux.default", "github:me/tool",
                                     "github:me/tool/t1", store + "-tool-0.1"),
                             Element("gone", "legacyPackages.x86_64-linux.gone", "path:/broken",
                                     "path:/broken/x", store + "-gone-1"),
                             Element("local", "", "", "", store + "-local-1")}));
  b.fake.Answer("*flake metadata flake:nixpkgs --json --refresh",
                R"({"revision":"ignored","locked":{"type":"github","owner":"NixOS",)"
                R"("repo":"nixpkgs","rev":"new"}})");
  b.fake.Answer("*flake metadata github:me/tool --json --refresh",
                R"({"revision":"t1","locked":{"type":"path","url":""}})");
  b.fake.Answer("*flake metadata path:/broken --json --refresh", "", 1);
  b.fake.ClearCalls();

  auto updates = b.adapter->CheckUpdates(kCtx);
  ASSERT_TRUE(updates.has_value()) << updates.error().What();
  ASSERT_EQ(updates->size(), 1u);
  const auto& u = updates->front();
  EXPECT_EQ(u.PackageID, "hello");
  EXPECT_EQ(u.Name, "hello");
  EXPECT_EQ(u.Backend, "nix");
  EXPECT_EQ(u.Scope, "user");
  EXPECT_EQ(u.CurrentVersion, "2.12");
  EXPECT_EQ(u.NewVersion, "");
  EXPECT_EQ(u.DownloadSize, 0);

  int metadata_calls = 0;
  for (const auto& call : b.fake.Calls()) {
    if (call.args.size() > 1 && call.args[1] == "metadata") ++metadata_calls;
  }
  EXPECT_EQ(metadata_calls, 3);
  // The group that could not be asked is skipped, not silently.
  EXPECT_NE(log.Find({"level=WARN", "nix update check failed", "backend=nix", "flake=path:/broken",
                      "exit status 1"}),
            "");
}

// A gitlab lock is rebuilt from owner, repo and rev; a git lock with a url returns the url; a path
// lock without one returns the top-level revision. A non-object "locked" is a parse error, refresh
// adds "--refresh", and an option-like reference fails before nix is run.
TEST(Updates, LockedReferences) {
  Backend b;
  b.Build("user");
  b.fake.Answer("*metadata gl *",
                R"({"locked":{"type":"gitlab","owner":"o","repo":"r","rev":"abc"}})");
  b.fake.Answer("*metadata url *",
                R"({"revision":"rev1","locked":{"type":"git","url":"git+https://x/y?rev=1"}})");
  b.fake.Answer("*metadata rev *", R"({"revision":"rev2","locked":{"type":"path"}})");
  b.fake.Answer("*metadata bad *", R"({"locked":"x"})");
  b.fake.Answer("*metadata fail *", "", 1);
  EXPECT_EQ(b.adapter->flakeLockedURL(kCtx, "gl", false).value(), "gitlab:o/r/abc");
  EXPECT_EQ(b.adapter->flakeLockedURL(kCtx, "url", false).value(), "git+https://x/y?rev=1");
  EXPECT_EQ(b.adapter->flakeLockedURL(kCtx, "rev", false).value(), "rev2");
  auto bad = b.adapter->flakeLockedURL(kCtx, "bad", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("nix flake metadata parse: ")) << bad.error().What();
  auto fail = b.adapter->flakeLockedURL(kCtx, "fail", true);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().What(), "nix flake metadata fail: exit status 1");
  EXPECT_THAT(b.fake.Calls().back().args,
              ElementsAre("flake", "metadata", "fail", "--json", "--refresh"));
  EXPECT_FALSE(b.adapter->flakeLockedURL(kCtx, "--override-input", true).has_value());
}

}  // namespace
}  // namespace vendaro::nix

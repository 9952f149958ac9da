// Refreshing against a stand-in catalog service on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/adapter/vendaromap/test_support.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/platform/context.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::vendaromap {
namespace {

using testing::AppinfoDoc;
using testing::FakeCatalog;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::KeyPair;
using testing::MappingsDoc;
using testing::OtherMappings;
using testing::ReadFile;
using testing::SetModified;
using testing::TempDir;
using testing::ToolAppinfo;
using testing::ToolMappings;
using testing::WaitableLog;
using testing::WriteCached;
using Reply = FakeCatalog::Reply;
using namespace std::chrono_literals;

// Request targets the catalog records; a signature is fetched from the same target with ".sig"
// appended.
const std::string kMappingsPath = "/vendaro/mappings.json.gz";
const std::string kAppinfoPath = "/vendaro/appinfo.json.gz";

constexpr auto& bg = testkit::Background;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Masking with 07777 keeps the permission bits and drops the file type; a failed stat leaves st
// zeroed, so the result is then 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// cache_ is built from dir_.path(), so dir_ must stay declared above it. Each test gets its own
// key pair, temporary directory, clock, log and catalog.
class RefreshTest : public ::testing::Test {
 protected:
  // Whole seconds, as file times are set.
  RefreshTest() : clock_(platform::Time::FromUnix(platform::Time::Now().Unix())) {}

  // Every map shares the fixture's clock, tick and size limit, so a test changes them before
  // calling NewMap. An empty url means the catalog's mappings URL, and the appinfo requests in
  // these tests go to kAppinfoPath beside it.
  std::shared_ptr<Map> NewMap(const std::string& dir, std::string url = "") {
    if (url.empty()) url = catalog_.MappingsURL();
    Options opts;
    opts.public_key = key_.PublicBase64();
    opts.now = clock_.Func();
    opts.tick = tick_;
    opts.max_artifact_bytes = max_artifact_bytes_;
    auto m = New(url, dir, log_.logger(), opts);
    EXPECT_TRUE(m) << m.error().What();
    return *m;
  }
  // Load runs before any refresh, as a newly started process would, so fetchedAt and the lookups
  // reflect the cache, or the seed when the cache is absent or fails.
  std::shared_ptr<Map> Loaded() {
    auto m = NewMap(cache_);
    m->Load();
    return m;
  }
  std::string Cached(const std::string& name) const { return cache_ + "/" + name; }
  // A cached mappings document written age ago.
  std::string WriteCache(const std::string& json, const std::string& etag, platform::Duration age) {
    // The signed artifact and its ETag file are written together.
    const std::string gz = WriteCached(cache_, "mappings.json.gz", json, key_, &etag);
    // The file time is what a loaded map reports as fetchedAt, so age 13h makes the data due at
    // once and a negative age dates it ahead of the clock.
    SetModified(Cached("mappings.json.gz"), clock_.Now().Add(-age));
    return gz;
  }
  // Headers of the n-th request for path.
  platform::http::Headers HeadersOf(const std::string& path, size_t n = 0) const {
    // seen++ compares before it increments, so n = 0 picks the first request for path and n = 1
    // the second; requests for other targets are not counted.
    size_t seen = 0;
    for (const auto& r : catalog_.Requests()) {
      if (r.target == path && seen++ == n) return r.headers;
    }
    ADD_FAILURE() << "no request " << n << " for " << path;
    return {};
  }

  // A 4 KiB limit lets the bound be crossed with small bodies instead of 32 MiB ones.
  static constexpr int64_t kSmallLimit = 4096;

  KeyPair key_;
  TempDir dir_;
  std::string cache_ = dir_.path() + "/vendaromap";
  FakeClock clock_;
  platform::Duration tick_ = 1h;
  // Defaults to the production limit; a test lowers it before building its map.
  int64_t max_artifact_bytes_ = kMaxArtifactBytes;
  WaitableLog log_;
  FakeCatalog catalog_;
};

TEST_F(RefreshTest, FirstStartFetchesUnconditionallyAndCachesWhatVerified) {
  const std::string gz = catalog_.Publish("mappings.json.gz", OtherMappings(), key_, "\"m1\"");
  catalog_.Publish("appinfo.json.gz", AppinfoDoc(R"({"org.example.Tool":{"name":"Example Tool"}})"),
                   key_, "\"a1\"");
  auto m = Loaded();
  // With nothing cached, fetchedAt is the zero time, which Refresh always treats as due.
  ASSERT_TRUE(m->fetchedAt().IsZero());
  EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "org.mozilla.firefox");  // the seed

  ASSERT_TRUE(m->Refresh(bg())) << "refresh";
  std::vector<std::string> targets;
  for (const auto& r : catalog_.Requests()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.headers.Get("User-Agent"), "velmora-vendaro/0.1") << r.target;
    // Nothing is cached yet, so neither artifact is asked for conditionally.
    EXPECT_FALSE(r.headers.Has("If-None-Match")) << r.target;
  }
  // The order is fixed: each artifact before its signature, and the mappings before the appinfo.
  EXPECT_EQ(targets, (std::vector<std::string>{kMappingsPath, kMappingsPath + ".sig", kAppinfoPath,
                                               kAppinfoPath + ".sig"}));
  EXPECT_EQ(m->fetchedAt(), clock_.Now());
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "exampletool"), "org.example.Tool");
  // Once downloaded mappings are in use, seed entries such as firefox no longer group.
  EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "firefox");  // the seed is gone
  ASSERT_TRUE(m->Describe("org.example.Tool"));
  EXPECT_EQ(m->Describe("org.example.Tool")->Name, "Example Tool");
  // There is no password in this URL, so it is logged as it stands.
  EXPECT_TRUE(log_.Has("msg=\"vendaro map refreshed\" url=" + catalog_.MappingsURL()));
  EXPECT_TRUE(log_.Has("msg=\"appinfo refreshed\" apps=1"));

  // The cache holds the files as downloaded.
  EXPECT_EQ(ReadFile(Cached("mappings.json.gz")), gz);
  EXPECT_EQ(ReadFile(Cached("mappings.json.gz.sig")), key_.Sign(gz));
  // ETag files drop ".json.gz" from the artifact name.
  EXPECT_EQ(ReadFile(Cached("mappings.etag")), "\"m1\"");
  EXPECT_EQ(ReadFile(Cached("appinfo.etag")), "\"a1\"");
  EXPECT_EQ(modeOf(cache_), 0755u);
  EXPECT_EQ(modeOf(Cached("mappings.json.gz")), 0644u);
  // A leftover ".tmp" would mean the atomic save did not complete.
  EXPECT_FALSE(exists(Cached("mappings.json.gz.tmp")));

  // Fresh data: no request.
  ASSERT_TRUE(m->Refresh(bg()));
  // The data is zero hours old, so Refresh returns without a request and the count stays at the
  // first four.
  EXPECT_EQ(catalog_.Requests().size(), 4u);

  // A later process loads the cache and, once it is 12 hours old, asks conditionally; a 304
  // renews the mappings in memory and the appinfo is still asked for.
  SetModified(Cached("mappings.json.gz"), clock_.Now());
  // The file time is set to now so the new map loads the cache as fresh: its fetchedAt equals the
  // clock.
  auto again = Loaded();
  EXPECT_EQ(again->fetchedAt(), clock_.Now());
  EXPECT_EQ(again->GroupKey("nix", "exampletool", "exampletool"), "org.example.Tool");
  EXPECT_TRUE(again->Describe("org.example.Tool"));
  catalog_.Set(kMappingsPath, Reply{304, {}, ""});
  catalog_.Set(kAppinfoPath, Reply{304, {}, ""});
  // At exactly 12 hours, t < fetched + kMaxAge is false, so the refresh is due.
  clock_.Advance(12h);
  ASSERT_TRUE(again->Refresh(bg()));
  // Index 1 is this process's request; index 0 was the first, unconditional one.
  EXPECT_EQ(HeadersOf(kMappingsPath, 1).Get("If-None-Match"), "\"m1\"");
  EXPECT_EQ(HeadersOf(kAppinfoPath, 1).Get("If-None-Match"), "\"a1\"");
  // A 304 still moves fetchedAt to now, so the next check waits another 12 hours.
  EXPECT_EQ(again->fetchedAt(), clock_.Now());
  // A "not modified" answer fetches no signature, so only the first download's signature was
  // requested.
  EXPECT_EQ(catalog_.CountOf(kMappingsPath + ".sig"), 1u);
  EXPECT_TRUE(again->Describe("org.example.Tool"));
}

TEST_F(RefreshTest, APasswordInTheURLStaysOutOfTheLog) {
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  std::string url = catalog_.MappingsURL();
  url.insert(url.find("://") + 3, "reader:s3cret@");
  auto m = NewMap(cache_, url);
  m->Load();
  ASSERT_TRUE(m->Refresh(bg()));
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "exampletool"), "org.example.Tool");
  EXPECT_TRUE(log_.Has("msg=\"vendaro map refreshed\" url=http://reader:xxxxx@"));
  EXPECT_FALSE(log_.Has("s3cret"));
}

TEST_F(RefreshTest, CacheIsUsedUntilItIsTwelveHoursOldAndNotWhenDatedAhead) {
  struct Case {
    platform::Duration age;
    bool fetches;
  };
  // 11h is fresh; 12h is the boundary and due; 13h is due; -48h dates the file two days ahead,
  // which counts as stale.
  for (const Case c : {Case{11h, false}, Case{12h, true}, Case{13h, true}, Case{-48h, true}}) {
    // Each case starts from an empty cache, so one case's download cannot serve the next.
    std::filesystem::remove_all(cache_);
    WriteCache(OtherMappings(), "\"old\"", c.age);
    catalog_.Publish("mappings.json.gz", MappingsDoc(R"({"org.example.New":{}})"), key_);
    const size_t before = catalog_.CountOf(kMappingsPath);
    auto m = Loaded();
    // fetchedAt comes from the file time, so the -48h case reports a time 48 hours ahead.
    EXPECT_EQ(m->fetchedAt(), clock_.Now().Add(-c.age));
    ASSERT_TRUE(m->Refresh(bg())) << platform::FormatDuration(c.age);
    EXPECT_EQ(catalog_.CountOf(kMappingsPath) - before, c.fetches ? 1u : 0u);
    EXPECT_EQ(m->Hidden("x"), false);
    // Only a case that fetched switches to the newly published document; the others keep the
    // cached one, where "new" groups as itself.
    EXPECT_EQ(m->GroupKey("snap", "new", "new"), c.fetches ? "org.example.New" : "new");
    if (c.fetches) {
      // Index before is the first request made in this case; it carries the cached ETag.
      EXPECT_EQ(HeadersOf(kMappingsPath, before).Get("If-None-Match"), "\"old\"");
    }
  }
}

TEST_F(RefreshTest, DownloadsThatFailAreNeitherUsedNorCached) {
  max_artifact_bytes_ = kSmallLimit;
  KeyPair other;
  const std::string gz = testing::GzipMember(OtherMappings());
  const std::string schema2 = testing::GzipMember(R"({"schema":2,"apps":{}})");
  const std::string plain = OtherMappings();
  // Content-Length announces 100 bytes more than are sent, so the body read fails partway.
  Reply truncated{200, {}, gz};
  truncated.headers.Add("Content-Length", std::to_string(gz.size() + 100));
  struct Case {
    std::string name;
    Reply artifact;
    Reply sig;
    std::string error;  // a part of the error text
  };
  // Each case fails a different step: signature key, signed bytes (the gzip is signed, not the
  // JSON), signature format, schema, decompression (checked after the signature passes), body
  // read, size limit, HTTP status of the artifact or of its signature.
  const std::vector<Case> cases = {
      {"other key",
       {200, {}, gz},
       {200, {}, other.Sign(gz)},
       "artifact signature verification failed"},
      {"signed the JSON",
       {200, {}, gz},
       {200, {}, key_.Sign(plain)},
       "artifact signature verification failed"},
      {"malformed signature", {200, {}, gz}, {200, {}, "c2ln"}, "artifact signature malformed"},
      {"schema 2", {200, {}, schema2}, {200, {}, key_.Sign(schema2)}, "mappings schema 2, want 1"},
      {"not gzip", {200, {}, plain}, {200, {}, key_.Sign(plain)}, "artifact decompress: "},
      {"truncated body", truncated, {200, {}, key_.Sign(gz)}, "mappings.json.gz read: "},
      {"one byte over",
       {200, {}, std::string(kSmallLimit + 1, 'x')},
       {200, {}, ""},
       "mappings.json.gz exceeds 4096 bytes"},
      // The largest body is read; it then fails only its signature.
      {"largest body",
       {200, {}, std::string(kSmallLimit, 'x')},
       {200, {}, key_.Sign("x")},
       "artifact signature verification failed"},
      {"not published", {404, {}, ""}, {200, {}, ""}, "mappings.json.gz: not published"},
      {"service down",
       {503, {}, ""},
       {200, {}, ""},
       "mappings.json.gz fetch: 503 Service Unavailable"},
      {"no signature", {200, {}, gz}, {404, {}, ""}, "signature fetch: 404 Not Found"},
      // The server's own reason phrase is reported.
      {"own reason",
       {429, {}, "", "Slow Down"},
       {200, {}, ""},
       "mappings.json.gz fetch: 429 Slow Down"},
      {"signature, own reason",
       {200, {}, gz},
       {410, {}, "", "Withdrawn"},
       "signature fetch: 410 Withdrawn"},
  };
  // Every case must leave the map exactly as before: no cache directory, zero fetchedAt and the
  // seed in the lookups.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog_.Set(kMappingsPath, c.artifact);
    catalog_.Set(kMappingsPath + ".sig", c.sig);
    auto m = Loaded();
    auto st = m->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    // The cache directory does not exist until something is persisted, so its absence shows that
    // nothing was saved.
    EXPECT_FALSE(exists(cache_)) << "nothing is cached";
    EXPECT_TRUE(m->fetchedAt().IsZero()) << "the next tick tries again";
    EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "org.mozilla.firefox");
    EXPECT_EQ(m->GroupKey("nix", "exampletool", "exampletool"), "exampletool");
  }
  // A 404 must match ErrNotPublished through platform::Is as well as by its text.
  EXPECT_TRUE(platform::Is(
      [&] {
        catalog_.Set(kMappingsPath, Reply{404, {}, ""});
        return Loaded()->Refresh(bg()).error();
      }(),
      ErrNotPublished()));
  // A failed mappings refresh returns before refreshAppinfo, so the appinfo is never requested in
  // any case.
  EXPECT_EQ(catalog_.CountOf(kAppinfoPath), 0u) << "appinfo waits for good mappings";
}

TEST_F(RefreshTest, ArtifactsAreBoundedToThirtyTwoMebibytes) {
  // The announced length decides before any of the body is read.
  struct Case {
    int64_t announced;
    std::string error;
  };
  // One byte over the limit is refused from the header alone. Exactly the limit passes that check,
  // then the read fails because "short" is far shorter than announced.
  for (const auto& c : {Case{kMaxArtifactBytes + 1, "mappings.json.gz exceeds 33554432 bytes"},
                        Case{kMaxArtifactBytes, "mappings.json.gz read: "}}) {
    Reply reply{200, {}, "short"};
    reply.headers.Add("Content-Length", std::to_string(c.announced));
    catalog_.Set(kMappingsPath, reply);
    auto st = Loaded()->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
  }
  // A body without an announced length is cut at the limit as it is read.
  max_artifact_bytes_ = kSmallLimit;
  // With chunked transfer the length is known only while reading: 4096 bytes are read whole and
  // reach the signature check; 4097 are cut at the limit.
  for (const size_t size : {size_t(kSmallLimit), size_t(kSmallLimit + 1)}) {
    const std::string body(size, 'x');
    // A chunk-size line is hex, followed by the data, then a zero-length chunk that ends the body.
    Reply chunked{200, {}, fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)};
    chunked.headers.Add("Transfer-Encoding", "chunked");
    chunked.headers.Add("Content-Length", std::to_string(chunked.body.size()));
    catalog_.Set(kMappingsPath, chunked);
    catalog_.Set(kMappingsPath + ".sig", Reply{200, {}, key_.Sign("x")});
    auto st = Loaded()->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), size > kSmallLimit ? "mappings.json.gz exceeds 4096 bytes"
                                                    : "artifact signature verification failed");
  }
  // Only the 4096-byte chunked case got as far as fetching a signature; every other case failed
  // before.
  EXPECT_EQ(catalog_.CountOf(kMappingsPath + ".sig"), 1u);
}

TEST_F(RefreshTest, FailedFetchKeepsTheCacheInUse) {
  // The cache is 13 hours old, so every refresh below is due.
  const std::string gz = WriteCache(OtherMappings(), "\"m1\"", 13h);
  auto m = Loaded();
  const platform::Time loaded_at = m->fetchedAt();
  {
    catalog_.Set(kMappingsPath, Reply{503, {}, ""});
    auto st = m->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "mappings.json.gz fetch: 503 Service Unavailable");
  }
  {
    // Nobody listens at the address any more.
    auto gone = platform::http::httptest::Server::Start(
        [](const auto&, std::stop_token) { return Reply{}; });
    const std::string url = (*gone)->URL() + "/vendaro/mappings.json.gz";
    gone->reset();
    Options opts{.public_key = key_.PublicBase64(), .now = clock_.Func()};
    auto unreachable = New(url, cache_, log_.logger(), opts);
    ASSERT_TRUE(unreachable);
    (*unreachable)->Load();
    auto st = (*unreachable)->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("mappings.json.gz fetch: Get \"" + url + "\": "));
    // Even when the service cannot be reached, the map keeps serving the cached mappings it
    // loaded.
    EXPECT_EQ((*unreachable)->GroupKey("nix", "exampletool", "x"), "org.example.Tool");
  }
  // fetchedAt is unchanged, so the data is still due and the next refresh asks again.
  EXPECT_EQ(m->fetchedAt(), loaded_at);
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "x"), "org.example.Tool");
  EXPECT_EQ(ReadFile(Cached("mappings.json.gz")), gz);
  EXPECT_EQ(ReadFile(Cached("mappings.etag")), "\"m1\"");
  // Each failed mappings refresh stopped before the appinfo.
  EXPECT_EQ(catalog_.CountOf(kAppinfoPath), 0u);
  // The data did not move, so the next refresh asks again.
  catalog_.Publish("mappings.json.gz", MappingsDoc(R"({"org.example.New":{}})"), key_);
  ASSERT_TRUE(m->Refresh(bg()));
  EXPECT_EQ(m->GroupKey("snap", "new", "new"), "org.example.New");
}

// Whoever can serve old signed files must not undo later "blocked" and "hidden" entries.
TEST_F(RefreshTest, AnArtifactGeneratedBeforeTheOneInUseIsRefusedAndTheCacheKept) {
  // The cached artifacts are newer than what will be served.
  const std::string newer = "2026-10-01T00:00:00Z", older = "2025-10-01T00:00:00Z";
  const std::string mappings = WriteCache(
      MappingsDoc(R"({"org.example.Tool":{"hidden":true,"backends":{"nix":["exampletool"]}}})",
                  newer),
      "\"m1\"", 13h);
  const std::string appinfo = WriteCached(
      cache_, "appinfo.json.gz", AppinfoDoc(R"({"org.example.Tool":{"name":"New"}})", newer), key_);
  // A validly signed but older mappings document is served.
  catalog_.Publish("mappings.json.gz", MappingsDoc(R"({"org.example.Tool":{}})", older), key_);
  auto m = Loaded();
  auto st = m->Refresh(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "mappings.json.gz generated " + older + ", before the one in use (" + newer + ")");
  EXPECT_TRUE(log_.Has("level=WARN msg=\"vendaro map artifact older than the one in use"));
  // The hidden entry from the newer cached document stays in force.
  EXPECT_TRUE(m->Hidden("org.example.Tool"));
  EXPECT_EQ(ReadFile(Cached("mappings.json.gz")), mappings);
  EXPECT_EQ(ReadFile(Cached("mappings.etag")), "\"m1\"");

  // The same for the appinfo, once the mappings are current.
  catalog_.Publish("mappings.json.gz", MappingsDoc(R"({"org.example.Tool":{}})", newer), key_);
  catalog_.Publish("appinfo.json.gz", AppinfoDoc(R"({"org.example.Tool":{"name":"Old"}})", older),
                   key_);
  // The mappings now match the in-use time; an equal time is accepted because only a strictly
  // earlier one is refused, so the refresh reaches the appinfo.
  st = m->Refresh(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "appinfo.json.gz generated " + older + ", before the one in use (" + newer + ")");
  EXPECT_EQ(m->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "New");
  EXPECT_EQ(ReadFile(Cached("appinfo.json.gz")), appinfo);

  // Nor does a restart bring the old one back.
  auto again = Loaded();
  // The cached appinfo was never overwritten, so a new process loads "New" again.
  EXPECT_EQ(again->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "New");
}

// The bound is kept apart from the cache: once an artifact was accepted, an older signed one
// stays refused after its cached copy is damaged or lost (the seed or nothing then in use),
// and after the record of the bound itself is damaged while the cache is whole.
TEST_F(RefreshTest, AnArtifactGeneratedBeforeOneAcceptedIsRefusedWhenTheCacheIsDamaged) {
  const std::string older = "2026-09-01T00:00:00Z", newer = "2026-10-01T00:00:00Z";
  // Ten bytes leave neither a complete gzip member nor a valid file.
  auto truncate = [](const std::string& path) { std::filesystem::resize_file(path, 10); };
  auto garble = [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "{\n"; };
  auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  // A directory at the record's path makes reading the record fail with an error other than
  // not-exist.
  auto in_the_way = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  };
  struct Case {
    const char* name;
    std::string artifact;  // the one served older after the restart
    std::string damaged;   // the file damaged before the restart
    std::function<void(const std::string&)> damage;
  };
  // The first five cases damage a cached artifact or signature, so the seed or nothing is in use
  // and only the record holds the bound; the last two damage the record while the cache stays
  // whole, so the bound comes from the cache.
  const Case cases[] = {
      {"mappings truncated", "mappings.json.gz", "mappings.json.gz", truncate},
      {"mappings signature garbled", "mappings.json.gz", "mappings.json.gz.sig", garble},
      {"mappings removed", "mappings.json.gz", "mappings.json.gz", remove},
      {"appinfo truncated", "appinfo.json.gz", "appinfo.json.gz", truncate},
      {"appinfo removed", "appinfo.json.gz", "appinfo.json.gz", remove},
      {"mappings record garbled", "mappings.json.gz", "mappings.generated", garble},
      {"appinfo record a directory", "appinfo.json.gz", "appinfo.generated", in_the_way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_);
    catalog_.Publish("mappings.json.gz", ToolMappings("org.example.New", newer), key_);
    catalog_.Publish("appinfo.json.gz", ToolAppinfo("New", newer), key_);
    // The first process accepts the newer artifacts and records their generation times.
    ASSERT_TRUE(Loaded()->Refresh(bg()));
    c.damage(Cached(c.damaged));

    // A restart, and an older signed artifact served once the data is due.
    const bool is_mappings = c.artifact == "mappings.json.gz";
    const std::string old_json =
        is_mappings ? ToolMappings("org.example.Old", older) : ToolAppinfo("Old", older);
    const std::string old_gz = catalog_.Publish(c.artifact, old_json, key_, "\"old\"");
    auto m = Loaded();
    // 13 hours puts the data past the age limit, whatever the restart loaded.
    clock_.Advance(13h);
    auto st = m->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              c.artifact + " generated " + older + ", before the one in use (" + newer + ")");
    EXPECT_NE(m->GroupKey("nix", "exampletool", "exampletool"), "org.example.Old");
    EXPECT_NE(m->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "Old");
    // In the removed cases the file may no longer exist; where it does, it must not be the older
    // download.
    if (exists(Cached(c.artifact))) {
      EXPECT_NE(ReadFile(Cached(c.artifact)), old_gz);
    }
  }
  // A record that cannot be read is logged and the cached artifact's own generation time is used
  // as the bound.
  EXPECT_TRUE(log_.Has("msg=\"vendaro map generation record unreadable; bounded by the cache\""));
}

// An older signed artifact put in place of the cached one, its signature beside it and the
// ETag file as the last save left it, serves only until a refresh, which is due at once and
// asks for the artifact whole: asked with that ETag, the service would answer "not modified".
TEST_F(RefreshTest, ACachedArtifactSwappedForAnOlderOneIsReplacedAtOnce) {
  const std::string older = "2026-09-01T00:00:00Z", newer = "2026-10-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string artifact;
    platform::Duration age;  // of the swapped file
  };
  // A file dated now would otherwise count as fresh; the test expects it replaced on this first
  // refresh all the same.
  const Case cases[] = {
      {"mappings dated now", "mappings.json.gz", 0h},
      {"mappings dated 13 hours ago", "mappings.json.gz", 13h},
      {"appinfo", "appinfo.json.gz", 0h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_);
    // The bytes the catalog serves are kept so the cache can be compared with them afterwards.
    const std::string current[] = {
        catalog_.Publish("mappings.json.gz", ToolMappings("org.example.New", newer), key_),
        catalog_.Publish("appinfo.json.gz", ToolAppinfo("New", newer), key_)};
    ASSERT_TRUE(Loaded()->Refresh(bg()));
    const bool is_mappings = c.artifact == "mappings.json.gz";
    // Only the artifact and its signature are replaced; the ETag file remains as the last save
    // wrote it.
    WriteCached(cache_, c.artifact,
                is_mappings ? ToolMappings("org.example.Old", older) : ToolAppinfo("Old", older),
                key_);
    SetModified(Cached(c.artifact), clock_.Now().Add(-c.age));

    auto m = Loaded();
    // Had the refresh been sent with the saved ETag, the catalog would have answered "not
    // modified" and the older copy would have stayed in use.
    ASSERT_TRUE(m->Refresh(bg()));
    EXPECT_EQ(m->GroupKey("nix", "exampletool", "exampletool"), "org.example.New");
    EXPECT_EQ(m->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "New");
    EXPECT_EQ(ReadFile(Cached(c.artifact)), current[is_mappings ? 0 : 1]);
  }
}

TEST_F(RefreshTest, AppinfoFailuresAfterGoodMappings) {
  // Only the appinfo is cached, so the mappings refresh is due at once.
  WriteCached(cache_, "appinfo.json.gz", AppinfoDoc(R"({"org.example.Tool":{"name":"Cached"}})"),
              key_);
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  auto m = Loaded();
  // Not published: normal, the cached appinfo stays.
  ASSERT_TRUE(m->Refresh(bg()));
  // An unpublished appinfo is asked for once and the refresh still succeeds.
  EXPECT_EQ(catalog_.CountOf(kAppinfoPath), 1u);
  EXPECT_EQ(m->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "Cached");

  // A bad signature fails the refresh, yet the mappings moved on: no retry for 12 hours.
  KeyPair other;
  catalog_.Publish("appinfo.json.gz", AppinfoDoc("{}"), other);
  clock_.Advance(12h);
  auto st = m->Refresh(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "artifact signature verification failed");
  // The mappings refresh had already succeeded and moved fetchedAt, even though the appinfo
  // failed.
  EXPECT_EQ(m->fetchedAt(), clock_.Now());
  ASSERT_TRUE(m->Refresh(bg()));
  // The second refresh finds the data fresh and sends nothing, so the count reaches 2 only through
  // the failed attempt.
  EXPECT_EQ(catalog_.CountOf(kAppinfoPath), 2u);
  EXPECT_EQ(m->Describe("org.example.Tool").value_or(port::AppInfo{}).Name, "Cached");
}

TEST_F(RefreshTest, CachedSignatureThatFailsMeansSeedAndAnUnconditionalFetch) {
  KeyPair old_key;
  const std::string etag = "\"m1\"";
  // Signed with a key the map does not hold, so loading fails verification although an ETag file
  // is present.
  WriteCached(cache_, "mappings.json.gz", OtherMappings(), old_key, &etag);
  WriteCached(cache_, "appinfo.json.gz", AppinfoDoc("{}"), old_key);
  auto m = Loaded();
  EXPECT_TRUE(
      log_.Has("msg=\"vendaro map cache load failed; using seed map\" "
               "error=\"artifact signature verification failed\""));
  EXPECT_TRUE(log_.Has("msg=\"appinfo cache load failed\""));
  EXPECT_TRUE(m->fetchedAt().IsZero());
  EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "org.mozilla.firefox");
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  ASSERT_TRUE(m->Refresh(bg()));
  // A cache that failed to load makes both requests unconditional; a saved ETag is not sent for
  // data that is not in use.
  EXPECT_FALSE(HeadersOf(kMappingsPath).Has("If-None-Match"));
  EXPECT_FALSE(HeadersOf(kAppinfoPath).Has("If-None-Match"));
}

TEST_F(RefreshTest, EmptyETagIsKeptAndTheNextRequestIsUnconditional) {
  const std::string gz = testing::GzipMember(OtherMappings());
  Reply art{200, {}, gz};
  art.headers.Add("ETag", "");
  catalog_.Set(kMappingsPath, art);
  // A signature with a trailing line end is still accepted.
  catalog_.Set(kMappingsPath + ".sig", Reply{200, {}, key_.Sign(gz) + "\n"});
  auto m = Loaded();
  ASSERT_TRUE(m->Refresh(bg()));
  ASSERT_TRUE(exists(Cached("mappings.etag")));
  // An empty ETag is saved as an empty file rather than skipped.
  EXPECT_EQ(ReadFile(Cached("mappings.etag")), "");
  clock_.Advance(12h);
  ASSERT_TRUE(m->Refresh(bg()));
  ASSERT_EQ(catalog_.CountOf(kMappingsPath), 2u);
  // An empty saved ETag is not sent as If-None-Match.
  EXPECT_FALSE(HeadersOf(kMappingsPath, 1).Has("If-None-Match"));
}

TEST_F(RefreshTest, CacheWriteFailureStillUsesTheNewData) {
  // A file where the cache directory should be.
  std::ofstream(cache_) << "in the way";
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  auto m = Loaded();
  ASSERT_TRUE(m->Refresh(bg()));
  EXPECT_TRUE(log_.Has("msg=\"vendaro map cache write failed\" error=\"mkdir " + cache_));
  // A failed save is only logged; the verified data is used regardless.
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "x"), "org.example.Tool");
}

TEST_F(RefreshTest, OverlappingRefreshesFetchOnce) {
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  auto m = Loaded();
  // Hold keeps the catalog from answering, so the first refresh stays inside its fetch.
  catalog_.Hold();
  std::thread first([&] { EXPECT_TRUE(m->Refresh(bg())); });
  ASSERT_TRUE(catalog_.WaitHeld());
  // The second refresh waits on refresh_mu_; once the first finishes, the data is fresh and it
  // returns without a request.
  std::thread second([&] { EXPECT_TRUE(m->Refresh(bg())); });
  // The second refresh waits for the first rather than fetching beside it; the lookups do
  // not wait at all.
  EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "org.mozilla.firefox");
  catalog_.Release();
  first.join();
  second.join();
  EXPECT_EQ(catalog_.CountOf(kMappingsPath), 1u);
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "x"), "org.example.Tool");
}

TEST_F(RefreshTest, StartRefreshesAtOnceAndOnTicksUntilTheContextEnds) {
  // A 2 ms tick makes the ticks come fast enough to observe.
  tick_ = 2ms;
  catalog_.Publish("mappings.json.gz", OtherMappings(), key_);
  auto m = Loaded();
  auto [ctx, cancel] = platform::WithCancel(bg());
  // Stop cancels the context in its destructor, so the timer chain ends even when an assertion
  // returns early.
  struct Stop {
    std::function<void()> cancel;
    ~Stop() { cancel(); }  // also when an assertion ends the test early
  } stop{cancel};
  // Start runs the first refresh at once, on the task pool.
  m->Start(ctx);
  ASSERT_TRUE(catalog_.WaitServed(kMappingsPath, 1));
  ASSERT_TRUE(log_.WaitFor("vendaro map refreshed"));
  // Ticks only compare the clock until the data is 12 hours old. The failing answer is in
  // place before the clock moves: a tick in between would fetch the old artifact again and
  // leave the data fresh for another 12 hours.
  catalog_.Set(kMappingsPath, Reply{503, {}, ""});
  clock_.Advance(12h);
  // The second request comes from a tick once the clock shows the data 12 hours old.
  ASSERT_TRUE(catalog_.WaitServed(kMappingsPath, 2));
  EXPECT_TRUE(
      log_.WaitFor("msg=\"vendaro map refresh failed\" error=\"mappings.json.gz fetch: 503 Service "
                   "Unavailable\""));
  // After cancel, the next tick sees the context done and schedules nothing further.
  cancel();
  // The failed refresh leaves the earlier data in use.
  EXPECT_EQ(m->GroupKey("nix", "exampletool", "x"), "org.example.Tool");
}

TEST(NewTest, KeyURLAndCacheDirectory) {
  // A public key that New rejects makes New fail; a null logger is passed here.
  auto bad = New("", "/nonexistent", nullptr, Options{.public_key = "c2hvcnQ="});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "embedded vendaro map public key invalid");
  // Without options, New uses the embedded key, and an empty URL gives kDefaultURL.
  auto m = New("", "/nonexistent", nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->url(), kDefaultURL);
  EXPECT_TRUE((*m)->url().ends_with("/vendaro/mappings.json.gz"));
  // CacheDir puts "vendaromap" in the directory of the given path.
  EXPECT_EQ(CacheDir("/var/lib/velmora-vendaro/state.db"), "/var/lib/velmora-vendaro/vendaromap");
}

}  // namespace
}  // namespace vendaro::vendaromap

// A cache save killed at each of its steps, and loads of what an interrupted save leaves:
// after a restart the map in use is the old verified one or the new one, never the seed
// when a verified cache was there before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/vendaromap/test_support.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/child_wait.hpp"

namespace vendaro::vendaromap {
namespace {

using testing::FakeCatalog;
using testing::KeyPair;
using testing::ReadFile;
using testing::SetModified;
using testing::TempDir;
using testing::ToolAppinfo;
using testing::ToolMappings;
using testing::WaitableLog;
using testing::WriteCached;
using namespace std::chrono_literals;

constexpr auto& bg = testkit::Background;

const std::string kOld = "2026-09-01T00:00:00Z", kNew = "2026-10-01T00:00:00Z";

class CacheCrashTest : public ::testing::Test {
 protected:
  std::shared_ptr<Map> NewMap(const KeyPair& key) {
    Options opts;
    opts.public_key = key.PublicBase64();
    auto m = New(catalog_.MappingsURL(), cache_, log_.logger(), opts);
    EXPECT_TRUE(m) << m.error().What();
    return *m;
  }
  std::shared_ptr<Map> Loaded() {
    auto m = NewMap(key_);
    m->Load();
    return m;
  }
  std::string Cached(const std::string& name) const { return cache_ + "/" + name; }

  // Which mappings the map uses: "old", "new" or "seed".
  static std::string MappingsInUse(Map& m) {
    const std::string group = m.GroupKey("nix", "exampletool", "exampletool");
    return group == "org.example.Old" ? "old" : group == "org.example.New" ? "new" : "seed";
  }
  // Which appinfo the map uses: "Old", "New" or "none".
  static std::string AppinfoInUse(Map& m) {
    const auto info = m.Describe("org.example.Tool");
    return info ? info->Name : "none";
  }

  // A cache of both old artifacts, dated 13 hours ago so that a start refreshes them.
  void WriteOldCache() {
    const std::string etag = "\"old\"";
    WriteCached(cache_, "mappings.json.gz", ToolMappings("org.example.Old", kOld), key_, &etag);
    WriteCached(cache_, "appinfo.json.gz", ToolAppinfo("Old", kOld), key_, &etag);
    for (const char* name : {"mappings.json.gz", "appinfo.json.gz"}) {
      SetModified(Cached(name), platform::Time::Now().Add(-13h));
    }
  }

  // Starts a map in a child process that kills itself with SIGKILL once the cache save of
  // artifact has done step; whether it got there.
  bool RefreshKilledAt(const std::string& artifact, const std::string& step) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto m = Loaded();
      m->persistStep_ = [&](std::string_view name, std::string_view done) {
        if (name == artifact && done == step) ::kill(::getpid(), SIGKILL);
      };
      ::_exit(m->Refresh(bg()) ? 0 : 1);
    }
    const auto ended = testkit::WaitChild(child, testkit::Bound(testkit::kProcessBound));
    EXPECT_TRUE(ended.has_value()) << "the child did not end";
    const int status = ended.value_or(0);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the refresh failed";
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The generation a record file holds, without its line end; "none" when there is none.
  std::string Record(const std::string& name) const {
    if (!std::filesystem::exists(Cached(name))) return "none";
    std::string text = ReadFile(Cached(name));
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  // No pending file is left once a load has settled the cache.
  void ExpectSettled() {
    for (const auto& e : std::filesystem::directory_iterator(cache_)) {
      EXPECT_FALSE(e.path().string().ends_with(".new")) << e.path();
    }
  }

  KeyPair key_;
  TempDir dir_;
  std::string cache_ = dir_.path() + "/vendaromap";
  WaitableLog log_;
  FakeCatalog catalog_;
};

TEST_F(CacheCrashTest, AKillAtAnyStepOfASaveLeavesTheOldOrTheNewArtifactsInUse) {
  catalog_.Publish("mappings.json.gz", ToolMappings("org.example.New", kNew), key_, "\"new\"");
  catalog_.Publish("appinfo.json.gz", ToolAppinfo("New", kNew), key_, "\"new\"");
  struct Step {
    const char* name;
    bool saved;  // the new pair is whole on disk
  };
  const Step steps[] = {
      {"mark", false},    {"pending artifact", false}, {"pending signature", true},
      {"artifact", true}, {"signature", true},         {"etag", true}};
  for (const bool had_cache : {true, false}) {
    for (const char* artifact : {"mappings.json.gz", "appinfo.json.gz"}) {
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(artifact) + " " + step.name + (had_cache ? "" : " no cache"));
        std::filesystem::remove_all(cache_);
        if (had_cache) WriteOldCache();
        ASSERT_TRUE(RefreshKilledAt(artifact, step.name)) << "the save never reached the step";

        // A restart: the map starts on what the killed one left.
        auto m = Loaded();
        const bool mappings = std::string_view(artifact) == "mappings.json.gz";
        const bool new_mappings = !mappings || step.saved;
        EXPECT_EQ(MappingsInUse(*m), new_mappings ? "new" : had_cache ? "old" : "seed");
        const bool new_appinfo = !mappings && step.saved;
        EXPECT_EQ(AppinfoInUse(*m), new_appinfo ? "New" : had_cache ? "Old" : "none");
        ExpectSettled();
        // The record of the newest accepted is whole, and never behind the cache: the save
        // under way has raised it; the other artifact's is as the killed start left it.
        const std::string other = mappings ? "appinfo.generated" : "mappings.generated";
        EXPECT_EQ(Record(mappings ? "mappings.generated" : "appinfo.generated"), kNew);
        EXPECT_EQ(Record(other), !mappings ? kNew : had_cache ? kOld : "none");
        // The files in place are the pair in use, so the next start finds the same.
        auto again = Loaded();
        EXPECT_EQ(MappingsInUse(*again), MappingsInUse(*m));
        EXPECT_EQ(AppinfoInUse(*again), AppinfoInUse(*m));
      }
    }
  }
  EXPECT_FALSE(log_.Has("cache load failed"));
}

// What a load does with pending files beside the pair in place.
TEST_F(CacheCrashTest, ALoadUsesTheLatestPairThatVerifiesAndSettlesTheFiles) {
  KeyPair other;
  struct Case {
    const char* name;
    bool in_place;          // a verified pair in place, generated kOld
    const char* pending;    // generated of the pending pair; none when empty
    const KeyPair* signer;  // of the pending pair
    std::string want;       // the mappings in use after the load
  };
  const Case cases[] = {
      {"newer pending pair", true, "2026-10-01T00:00:00Z", &key_, "new"},
      {"pending pair alone", false, "2026-10-01T00:00:00Z", &key_, "new"},
      {"older pending pair", true, "2026-08-01T00:00:00Z", &key_, "old"},
      {"pending pair signed by another key", true, "2026-10-01T00:00:00Z", &other, "old"},
      {"unsigned pending pair alone", false, "2026-10-01T00:00:00Z", &other, "seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/pending");
    std::filesystem::remove_all(cache_);
    std::filesystem::create_directories(cache_);
    if (c.in_place)
      WriteCached(cache_, "mappings.json.gz", ToolMappings("org.example.Old", kOld), key_);
    const std::string pending = dir_.path() + "/pending";
    const std::string gz = WriteCached(pending, "mappings.json.gz",
                                       ToolMappings("org.example.New", c.pending), *c.signer);
    std::filesystem::rename(pending + "/mappings.json.gz", Cached("mappings.json.gz.new"));
    std::filesystem::rename(pending + "/mappings.json.gz.sig", Cached("mappings.json.gz.sig.new"));

    auto m = Loaded();
    EXPECT_EQ(MappingsInUse(*m), c.want);
    ExpectSettled();
    if (c.want == "new") {
      EXPECT_EQ(ReadFile(Cached("mappings.json.gz")), gz);
    }
    EXPECT_EQ(MappingsInUse(*Loaded()), c.want);
  }
}

}  // namespace
}  // namespace vendaro::vendaromap

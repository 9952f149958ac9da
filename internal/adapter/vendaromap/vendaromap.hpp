// The catalog map: which offers of different backends are one application, which are
// dropped, and the catalog's own name, summary, homepage and icon of each application.
//
// Map loads the last verified copy of the mappings and appinfo artifacts from its cache
// directory (or, for the mappings, the built-in seed), checks every hour whether the data
// is 12 hours old, then fetches newer artifacts with conditional requests, accepts them only
// with a valid Ed25519 signature, caches them and swaps the new tables in while lookups go on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/adapter/vendaromap/schema.hpp"
#include "internal/core/port/identity.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::vendaromap {

using namespace std::chrono_literals;

// Where the mappings artifact is published when the settings name no address.
inline constexpr std::string_view kDefaultURL =
    "https://catalog.velmora.io/vendaro/mappings.json.gz";
// The catalog service's signing key (Ed25519, Base64 of the 32 raw bytes).
inline constexpr std::string_view kDefaultPublicKey =
    "4GQlTp32kBpVh+SlVjXzlkBVD5YRg7saQ9Pu7kfslbM=";

inline constexpr std::string_view kMappings = "mappings.json.gz";
inline constexpr std::string_view kAppinfo = "appinfo.json.gz";
inline constexpr char kUserAgent[] = "velmora-vendaro/0.1";
inline constexpr int64_t kMaxArtifactBytes = 33554432;  // 32 MiB
inline constexpr size_t kMaxSignatureBytes = 4096;
// Data this old is fetched anew.
inline constexpr platform::Duration kMaxAge = 12h;

// "not modified": the server answered 304 to a conditional request.
const platform::Error& ErrNotModified();
// "not published": the server has no such artifact (404).
const platform::Error& ErrNotPublished();

struct Options {
  // The key that signs both artifacts, Base64 of 32 bytes.
  std::string public_key = std::string(kDefaultPublicKey);
  // How often the refresh task checks the age of the data.
  platform::Duration tick = 1h;
  // Bounds each request: connection, headers and body.
  platform::Duration request_timeout = 60s;
  // The largest artifact file accepted.
  int64_t max_artifact_bytes = kMaxArtifactBytes;
  // The wall clock the age of the data is measured with; Time::Now when empty.
  std::function<platform::Time()> now{};
};

// The cache directory beside a state database: "vendaromap" in its directory.
std::string CacheDir(std::string_view state_db_path);

class Map : public port::IdentityResolver, public std::enable_shared_from_this<Map> {
 public:
  Map(std::string url, std::string dir, std::string pub_key,
      std::shared_ptr<platform::Logger> logger, Options opts);

  // The lookups; they never fail and never wait for the network or a refresh.
  std::string GroupKey(const api::Backend& backend, const std::string& ref,
                       const std::string& canonical_key) override;
  bool Suppressed(const api::Backend& backend, const std::string& ref) override;
  bool Hidden(const std::string& key) override;
  std::optional<port::AppInfo> Describe(const std::string& key) override;

  // Fills the tables from the cache, else the seed; problems are logged. Before Start.
  void Load();
  // Starts the refresh task: a refresh at once, then one every tick until ctx ends.
  void Start(const platform::Context& ctx);
  // Fetches newer artifacts once the data is 12 hours old. One refresh runs at a time; a
  // second caller waits for it and then finds the data fresh.
  platform::Status Refresh(const platform::Context& ctx) override;

  const std::string& url() const { return url_; }
  // When the mappings in use were fetched; the zero time for the seed.
  platform::Time fetchedAt() const;

  // Called with the artifact's name and each step of its cache save as it is done
  // ("mark", "pending artifact", "pending signature", "artifact", "signature", "etag"). Tests end
  // the process there.
  std::function<void(std::string_view name, std::string_view done)> persistStep_;

 private:
  struct download {
    std::string artifact;
    std::string signature;
    std::string etag;
  };
  template <class Parsed>
  struct cached {
    Parsed parsed;
    platform::Time modified;  // of the artifact file
  };

  platform::Status refreshMappings(const platform::Context& ctx);
  platform::Status refreshAppinfo(const platform::Context& ctx);
  template <class Parsed>
  platform::Result<Parsed> fetchArtifact(const platform::Context& ctx, std::string_view name,
                                         bool conditional,
                                         platform::Result<Parsed> (*parse)(std::string_view),
                                         std::string_view write_failed, platform::Time in_use);
  // GET of an artifact, conditional when conditional is set and its ETag file has a value.
  platform::Result<download> fetch(const platform::Context& ctx, std::string_view name,
                                   bool conditional) const;
  platform::Result<std::string> fetchSignature(const platform::Context& ctx,
                                               const std::string& artifact_url) const;
  // The cached artifact name, verified and parsed, with the pending files of an interrupted
  // save settled.
  template <class Parsed>
  platform::Result<cached<Parsed>> loadCached(
      std::string_view name, platform::Result<Parsed> (*parse)(std::string_view)) const;
  // Records generated as the newest accepted of name, then saves the download.
  platform::Status persist(std::string_view name, const download& d,
                           platform::Time generated) const;
  // The newest "generated" accepted of name so far (see accepted_mappings_).
  platform::Time& accepted(std::string_view name);
  // The record of name; the zero time when there is none or it is damaged (logged).
  platform::Time loadMark(std::string_view name) const;
  void swap(std::shared_ptr<const index> idx, platform::Time fetched_at, bool from_cache);
  void swapAppinfo(std::shared_ptr<const appinfoIndex> info);
  void touch(platform::Time fetched_at);
  std::string artifactURL(std::string_view name) const;
  std::string etagPath(std::string_view name) const;
  platform::Time now() const { return opts_.now ? opts_.now() : platform::Time::Now(); }
  std::shared_ptr<const index> currentIndex() const;
  void tickAt(platform::Context ctx, std::chrono::steady_clock::time_point when);
  void runRefresh(const platform::Context& ctx);

  const std::string url_;
  const std::string dir_;
  const std::string pub_key_;  // 32 raw bytes
  const std::shared_ptr<platform::Logger> logger_;
  const Options opts_;
  const platform::http::Client client_;

  std::mutex refresh_mu_;  // one refresh at a time: they share the cache's temporary files
  std::atomic<bool> refreshing_ = false;  // the refresh task has a refresh in flight
  // The newest "generated" ever accepted of each artifact: the larger of its record beside
  // the cache and the cached artifact, raised by each download accepted since. Nothing
  // generated earlier is accepted, even when the cache is damaged and the seed is in use.
  // Set by Load, then used under refresh_mu_.
  platform::Time accepted_mappings_, accepted_appinfo_;

  mutable std::shared_mutex mu_;  // the next four
  std::shared_ptr<const index> idx_;
  std::shared_ptr<const appinfoIndex> info_;
  platform::Time fetched_at_;
  // The mappings in use came from the cache or a download (not the seed), so their ETag
  // may be sent.
  bool mappings_cached_ = false;
};

// A map for the mappings at url (kDefaultURL when empty) cached in dir; no file or network
// access yet. "embedded vendaro map public key invalid" when opts.public_key is not Base64
// of 32 bytes. logger may be null (the process default is used).
platform::Result<std::shared_ptr<Map>> New(std::string url, std::string dir,
                                           std::shared_ptr<platform::Logger> logger,
                                           Options opts = {});

}  // namespace vendaro::vendaromap

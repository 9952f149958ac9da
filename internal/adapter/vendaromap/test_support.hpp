// Helpers for the tests of this package: a signing key made per test, signed gzip
// artifacts, a cache directory filled by hand, a stand-in catalog service on 127.0.0.1, a
// clock the test moves and a logger that can be waited on.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/platform/gzip/testing.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::vendaromap::testing {

using platform::gzip::testing::GzipMember;
using testkit::ReadFile;
using testkit::TempDir;

inline const auto kBound = testkit::Bound(testkit::kBound);

// A fresh Ed25519 key pair.
class KeyPair {
 public:
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The public key as Options::public_key takes it.
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return Base64(std::string(reinterpret_cast<char*>(raw), len));
  }

  // The Base64 text of the signature of data, as a ".sig" file holds it.
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return Base64(std::string(reinterpret_cast<char*>(sig), len));
  }

  static std::string Base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// A small mappings document of schema 1.
inline std::string MappingsDoc(const std::string& apps,
                               const std::string& generated = "2026-09-01T00:00:00Z") {
  return R"({"schema":1,"generated":")" + generated + R"(","apps":)" + apps + "}";
}

// One mappings document that differs from the seed.
inline std::string OtherMappings() {
  return MappingsDoc(
      R"({"org.example.Tool":{"aliases":["example-tool"],"backends":{"nix":["exampletool"]}}})");
}

inline std::string AppinfoDoc(const std::string& apps,
                              const std::string& generated = "2026-09-01T00:00:00Z") {
  return R"({"schema":1,"generated":")" + generated + R"(","locale":"en","apps":)" + apps + "}";
}

// Mappings that put the nix package "exampletool" in the group `group`, and appinfo that
// names the application "org.example.Tool" `name`.
inline std::string ToolMappings(const std::string& group, const std::string& generated) {
  return MappingsDoc(R"({")" + group + R"(":{"backends":{"nix":["exampletool"]}}})", generated);
}
inline std::string ToolAppinfo(const std::string& name, const std::string& generated) {
  return AppinfoDoc(R"({"org.example.Tool":{"name":")" + name + R"("}})", generated);
}

// Writes <dir>/<name>, its ".sig" and, when etag is given, its ETag file, creating dir;
// returns the gzip bytes written.
inline std::string WriteCached(const std::string& dir, const std::string& name,
                               const std::string& json, const KeyPair& key,
                               const std::string* etag = nullptr) {
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& file, const std::string& data) {
    std::ofstream(dir + "/" + file, std::ios::binary) << data;
  };
  const std::string gz = GzipMember(json);
  write(name, gz);
  write(name + ".sig", key.Sign(gz) + "\n");
  if (etag != nullptr) write(name.substr(0, name.size() - 8) + ".etag", *etag);
  return gz;
}

// Sets the modification time of path to t.
inline void SetModified(const std::string& path, platform::Time t) {
  utimbuf times{static_cast<time_t>(t.Unix()), static_cast<time_t>(t.Unix())};
  ::utime(path.c_str(), &times);
}

// A wall clock the test sets and moves; safe to read from any task. Its state outlives
// the test object, so a refresh task still running after the test reads no freed memory.
class FakeClock {
 public:
  explicit FakeClock(platform::Time t) : state_(std::make_shared<State>()) { state_->t = t; }
  platform::Time Now() const {
    std::lock_guard lock(state_->mu);
    return state_->t;
  }
  void Advance(platform::Duration d) {
    std::lock_guard lock(state_->mu);
    state_->t = state_->t.Add(d);
  }
  std::function<platform::Time()> Func() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      return state->t;
    };
  }

 private:
  struct State {
    std::mutex mu;
    platform::Time t;
  };
  std::shared_ptr<State> state_;
};

// Log lines that a test can wait for; like the clock, its state outlives the test object.
class WaitableLog {
 public:
  WaitableLog() : state_(std::make_shared<State>()) {
    logger_ = std::make_shared<platform::Logger>(platform::Level::kDebug,
                                                 [state = state_](std::string_view line) {
                                                   std::lock_guard lock(state->mu);
                                                   state->lines.emplace_back(line);
                                                   state->cv.notify_all();
                                                 });
  }

  std::shared_ptr<platform::Logger> logger() const { return logger_; }

  bool Has(std::string_view fragment) const {
    std::lock_guard lock(state_->mu);
    return state_->find(fragment);
  }
  // Waits up to the bound for a line holding fragment.
  bool WaitFor(std::string_view fragment) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kBound, [&] { return state_->find(fragment); });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool find(std::string_view fragment) const {
      for (const auto& l : lines) {
        if (l.find(fragment) != std::string::npos) return true;
      }
      return false;
    }
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::Logger> logger_;
};

// The catalog service: replies by request path, 404 for any other path, 304 to a request
// whose If-None-Match is the reply's ETag; every request is kept and can be waited for.
class FakeCatalog {
 public:
  using Reply = platform::http::httptest::Reply;
  using ReceivedRequest = platform::http::httptest::ReceivedRequest;

  FakeCatalog() {
    auto server = platform::http::httptest::Server::Start(
        [this](const ReceivedRequest& req, std::stop_token) { return Handle(req); });
    server_ = std::move(*server);
  }

  // The mappings URL below the prefix "/vendaro/".
  std::string MappingsURL() const { return server_->URL() + "/vendaro/mappings.json.gz"; }

  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Serves a signed artifact under /vendaro/<name> with its signature and an ETag.
  std::string Publish(const std::string& name, const std::string& json, const KeyPair& key,
                      const std::string& etag = "\"v1\"") {
    const std::string gz = GzipMember(json);
    Reply art{200, {}, gz};
    if (!etag.empty()) art.headers.Add("ETag", etag);
    Set("/vendaro/" + name, art);
    Set("/vendaro/" + name + ".sig", Reply{200, {}, key.Sign(gz)});
    return gz;
  }
  // Holds every request until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  std::vector<ReceivedRequest> Requests() const { return server_->Requests(); }
  size_t CountOf(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.target == path ? 1 : 0;
    return n;
  }
  // Waits up to the bound until n requests for path were answered.
  bool WaitServed(const std::string& path, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return served_[path] >= n; });
  }
  // Waits up to the bound until a request is being held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return waiting_ > 0; });
  }

 private:
  Reply Handle(const ReceivedRequest& req) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kBound, [&] { return !held_; });
    --waiting_;
    auto it = replies_.find(req.target);
    Reply reply = it == replies_.end() ? Reply{404, {}, "not here"} : it->second;
    // A conditional request for what is still published is not modified.
    if (const std::string etag = reply.headers.Get("ETag");
        !etag.empty() && req.headers.Get("If-None-Match") == etag) {
      reply = Reply{304, {}, ""};
    }
    ++served_[req.target];
    cv_.notify_all();
    return reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, size_t> served_;
  bool held_ = false;
  int waiting_ = 0;
  std::unique_ptr<platform::http::httptest::Server> server_;
};

}  // namespace vendaro::vendaromap::testing

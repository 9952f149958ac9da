// A fake nix program for the backend's unit tests: it records every run (arguments and the
// NIXPKGS_* environment) and answers from rules the test writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/recording_emitter.hpp"

namespace vendaro::nix::testing {

// One recorded run.
struct Call {
  std::vector<std::string> args;  // without the two feature arguments
  std::vector<std::string> env;   // NIXPKGS_* entries, sorted
  std::string Joined() const {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }
};

class FakeNix {
 public:
  FakeNix() {
    char tmpl[] = "/tmp/fake-nix-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "rules");
    Set("FAKE_NIX_DIR", dir_.string());
    // The runs record these; only the backend may set them.
    for (const char* name : {"NIXPKGS_ALLOW_UNFREE", "NIXPKGS_ALLOW_BROKEN",
                             "NIXPKGS_ALLOW_INSECURE", "NIXPKGS_CONFIG"}) {
      Set(name, std::nullopt);
    }
  }
  ~FakeNix() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Program() const { return std::filesystem::absolute("testdata/fake-nix").string(); }

  // Runs whose joined arguments match the shell pattern print out and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0) {
    const std::string name = Next();
    std::ofstream(dir_ / (name + ".out")) << out;
    std::ofstream(dir_ / (name + ".rc")) << rc;
    Rule(pattern, name);
  }
  // Runs whose joined arguments match run the shell script.
  void Script(const std::string& pattern, const std::string& script) {
    const std::string name = Next();
    std::ofstream(dir_ / (name + ".sh")) << script;
    Rule(pattern, name);
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    for (int n = 1;; ++n) {
      const auto path = dir_ / ("call." + std::to_string(n));
      if (!std::filesystem::exists(path)) break;
      Call c;
      std::ifstream in(path, std::ios::binary);
      for (std::string arg; std::getline(in, arg, '\0');) c.args.push_back(arg);
      if (c.args.size() >= 2 && c.args[0] == "--extra-experimental-features" &&
          c.args[1] == "nix-command flakes") {
        c.args.erase(c.args.begin(), c.args.begin() + 2);
      }
      std::ifstream env(dir_ / ("call." + std::to_string(n) + ".env"));
      for (std::string line; std::getline(env, line);) c.env.push_back(line);
      calls.push_back(std::move(c));
    }
    return calls;
  }
  std::vector<std::string> Joined() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.Joined());
    return out;
  }
  void ClearCalls() {
    for (int n = 1;; ++n) {
      const auto path = dir_ / ("call." + std::to_string(n));
      if (!std::filesystem::exists(path)) break;
      std::filesystem::remove(path);
      std::filesystem::remove(path.string() + ".env");
    }
    std::filesystem::remove(dir_ / "count");
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::string Next() { return "a" + std::to_string(answers_++); }
  void Rule(const std::string& pattern, const std::string& name) {
    std::ofstream(dir_ / "rules", std::ios::app) << pattern << "\t" << name << "\n";
  }

  std::filesystem::path dir_;
  int answers_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A search service that answers every request with 503, so that searches and details fall
// back to the local nix commands.
inline std::unique_ptr<platform::http::httptest::Server> DownService() {
  auto s = platform::http::httptest::Server::Start(
      [](const platform::http::httptest::ReceivedRequest&, std::stop_token) {
        platform::http::httptest::Reply r;
        r.status = 503;
        return r;
      });
  if (!s) return nullptr;
  return std::move(*s);
}

// A backend over the fake: a failing search service unless an endpoint is given, the managed
// file in the fake's directory.
struct Backend {
  FakeNix fake;
  std::unique_ptr<platform::http::httptest::Server> down = DownService();
  std::shared_ptr<testkit::RecordingEmitter> emitter =
      std::make_shared<testkit::RecordingEmitter>();
  std::shared_ptr<Adapter> adapter;

  std::string ConfigFile() const { return (fake.dir() / "config.nix").string(); }
  // The endpoint of the failing service.
  std::string DownURL() const { return down ? down->URL() + "/backend" : "none:"; }

  void Build(const api::Scope& scope, api::NixPolicy policy = {},
             std::shared_ptr<storage::DB> db = nullptr, std::string endpoint = "",
             std::shared_ptr<platform::Logger> logger = nullptr) {
    Options opts;
    opts.program = fake.Program();
    opts.config_path = ConfigFile();
    opts.search.endpoint = endpoint.empty() ? DownURL() : endpoint;
    opts.search.timeout = std::chrono::seconds(5);
    adapter = NewWithOptions(scope, emitter, std::move(db), std::move(logger), std::move(policy),
                             std::move(opts));
    // The channel evaluation runs in the background; the tests count the fake's runs from
    // here on, so it is let finish first.
    (void)adapter->SearchIndex();
  }
};

}  // namespace vendaro::nix::testing

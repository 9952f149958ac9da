// A fake nix program for the backend's unit tests: it records every run (arguments and the
// NIXPKGS_* environment) and answers from rules the test writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/fake_tool.hpp"
#include "internal/testkit/recording_emitter.hpp"

namespace vendaro::nix::testing {

using testkit::Argv;

// One recorded run.
struct Call {
  Argv args;                     // without the two feature arguments
  std::vector<std::string> env;  // NIXPKGS_* entries, sorted
};

class FakeNix {
 public:
  FakeNix() {
    // The runs record these; only the backend may set them.
    const std::vector<std::string> names = {"NIXPKGS_ALLOW_BROKEN", "NIXPKGS_ALLOW_INSECURE",
                                            "NIXPKGS_ALLOW_UNFREE", "NIXPKGS_CONFIG"};
    for (const auto& name : names) tool_.Env(name, std::nullopt);
    tool_.RecordEnv(names);
  }

  std::string Program() const { return testkit::FakeTool::Program().string(); }

  // Runs whose joined arguments match the shell pattern print out and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0) {
    tool_.Answer(pattern, out, rc);
  }
  // Runs whose joined arguments match run the shell script.
  void Script(const std::string& pattern, const std::string& script) {
    tool_.Script(pattern, script);
  }

  std::vector<Call> Calls() const {
    const auto envs = tool_.Envs();
    std::vector<Call> calls;
    for (auto& args : tool_.Runs()) {
      Call c;
      c.args = std::move(args);
      if (c.args.size() >= 2 && c.args[0] == "--extra-experimental-features" &&
          c.args[1] == "nix-command flakes") {
        c.args.erase(c.args.begin(), c.args.begin() + 2);
      }
      if (calls.size() < envs.size()) c.env = envs[calls.size()];
      calls.push_back(std::move(c));
    }
    return calls;
  }
  // The arguments of every run, without the feature arguments.
  std::vector<Argv> Args() const {
    std::vector<Argv> out;
    for (auto& c : Calls()) out.push_back(std::move(c.args));
    return out;
  }
  void ClearCalls() { tool_.ClearRuns(); }

  std::filesystem::path dir() const { return tool_.dir(); }

 private:
  testkit::FakeTool tool_{"fake-nix"};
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

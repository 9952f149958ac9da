// Serves "io.velmora.Vendaro.System" on the bus named by DBUS_SYSTEM_BUS_ADDRESS with the
// real facade, operation tables and OS service over fakes: one "flatpak" backend with a
// search hit, an installed package and a repository, whose Install reports progress half
// way and whose search for "stall" never answers (held until the process ends); an "appimage"
// backend that only takes the GitHub token (and stalls the same way); an OS manager booted from
// "org/image:stable". With VENDARO_TEST_STALLING_BACKENDS=n, n more backends ("stall1", ...) whose
// search for "stall" never answers either, and queries given an hour; every search that stalls
// writes "search stalled" to standard error. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/dbus/system/os_server.hpp"
#include "internal/adapter/dbus/system/polkit.hpp"
#include "internal/adapter/dbus/system/server.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/os.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/testkit/testkit.hpp"

using namespace vendaro;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto logger = std::make_shared<platform::Logger>(platform::Level::kDebug);
  auto main_emitter = dbus::NewEmitter(dbus::system::kObjectPath, dbus::system::kInterface);
  auto os_emitter = dbus::NewEmitter(dbus::system::kOSObjectPath, dbus::system::kOSInterface);

  auto flatpak = testkit::NewFake<testkit::WithBatch>("flatpak");
  api::SearchResult hit;
  hit.ID = "org.example.App";
  hit.Name = "Example";
  hit.Backend = "flatpak";
  flatpak->SetHits({hit});
  api::InstalledPackage installed;
  installed.ID = "org.example.Installed";
  installed.Name = "Installed";
  installed.Backend = "flatpak";
  installed.Scope = "system";
  flatpak->SetInstalled({installed});
  api::Repository repo;
  repo.Name = "flathub";
  repo.URL = "https://dl.example.org/repo";
  repo.Backend = "flatpak";
  flatpak->SetRepositories({repo});
  flatpak->OnCall("Install", [main_emitter](const testkit::Call& c) {
    main_emitter->EmitProgress(c.args.at(0), 0.5, "installing " + c.args.at(1));
  });

  // Never opened: a stalled backend query for the benchmarks.
  auto stall = std::make_shared<testkit::Gate>();
  const auto stalling = [stall](const testkit::Call& c) {
    if (c.args.at(0) != "stall") return;
    constexpr std::string_view kStalled = "search stalled\n";
    (void)!::write(STDERR_FILENO, kStalled.data(), kStalled.size());
    stall->Pass(std::chrono::hours(1));
  };
  flatpak->OnCall("Search", stalling);

  auto ops = service::NewOperations(main_emitter, logger);
  auto facade = service::NewVendaro(
      "system", ops, std::make_shared<testkit::FakePriorityProvider>(),
      std::make_shared<testkit::FakeSettingsStore>(), logger, api::DefaultDaemonSettings());
  facade->Register("flatpak", flatpak);
  if (const char* more = std::getenv("VENDARO_TEST_STALLING_BACKENDS")) {
    // The stalled queries are given up later than any bound of a test.
    facade->SetQueryDeadlines({.query = std::chrono::hours(1), .refresh = std::chrono::hours(1)});
    for (int i = 1; i <= std::atoi(more); ++i) {
      auto b = testkit::NewFake<>("stall" + std::to_string(i));
      b->OnCall("Search", stalling);
      facade->Register("stall" + std::to_string(i), b);
    }
  }
  // Takes the GitHub token and nothing else.
  auto appimage = testkit::NewFake<testkit::WithGitHubToken>("appimage");
  appimage->OnCall("Search", stalling);
  facade->Register("appimage", appimage);

  auto os_manager = std::make_shared<testkit::FakeOSManager>();
  os_manager->SetBooted("org/image:stable");
  auto os = service::NewOSService(os_manager, service::NewOperations(os_emitter, logger));

  auto authz = dbus::system::NewAuthorizer();
  auto os_server = dbus::system::NewOSServer(logger, os, os_emitter, authz);
  auto server = dbus::system::NewServer(logger, facade, main_emitter, os_server, authz);
  if (auto st = server->Start(); !st) {
    logger->Error("start failed", {{"error", st.error()}});
    _exit(1);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  if (auto st = server->Stop(); !st) logger->Warn("stop failed", {{"error", st.error()}});
  _exit(0);
}

// An install of a ~100 MB AppImage from a loopback server against `curl -o` of the same
// file, in the same run. Goal: install <= 1.5 x curl + 0.2 s (counter "goal_met").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/image_test.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendaro;
namespace httptest = platform::http::httptest;
using Clock = std::chrono::steady_clock;

// 100 MiB of random payload (104,857,600 bytes), written as 100 blocks of 1 MiB; the fill loop
// steps by whole blocks, so a size that is not a multiple of 1 MiB would be rounded up to the next
// one.
constexpr size_t kPayload = 100u << 20;

// Built once per process: the AppImage on disk and in memory, a loopback server that serves it,
// and a database and adapter whose files all live under dir.
struct Setup {
  fs::path dir;
  std::string image;
  std::unique_ptr<httptest::Server> server;
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<appimage::Adapter> adapter;

  Setup() {
    char tmpl[] = "/tmp/vendaro-appimage-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "usr/share/icons/hicolor/256x256/apps");
    std::ofstream(tree / "bench.desktop")
        << "[Desktop Entry]\nType=Application\nName=Bench\nExec=AppRun %F\nIcon=bench\n";
    std::ofstream(tree / "usr/share/icons/hicolor/256x256/apps/bench.png") << "png";
    {
      // Incompressible, as the binaries of a real AppImage mostly are.
      fs::create_directories(tree / "usr/lib");
      std::ofstream out(tree / "usr/lib/payload", std::ios::binary);
      // Fixed seed, so the payload, and with it the image size, is the same on every run.
      std::mt19937_64 rng(1);
      std::string block(1 << 20, '\0');
      for (size_t done = 0; done < kPayload; done += block.size()) {
        // The block size is a multiple of 8, so each 8-byte copy stays inside the block.
        for (size_t i = 0; i < block.size(); i += 8) {
          const uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    platform::process::Command cmd;
    cmd.program = "mksquashfs";
    cmd.args = {tree.string(),  (dir / "img.sqfs").string(),
                "-noappend",    "-quiet",
                "-no-progress", "-all-root",
                "-no-xattrs",   "-noD"};
    if (!platform::process::Run(platform::Context::Background(), cmd)) std::abort();
    std::ifstream sq(dir / "img.sqfs", std::ios::binary);
    // The image is the ELF stub followed by the squashfs bytes; it is kept in memory because the
    // server answers every request from this string.
    image = appimage::testing::ElfStub("") +
            std::string(std::istreambuf_iterator<char>(sq), std::istreambuf_iterator<char>());
    fs::remove_all(tree);
    fs::remove(dir / "img.sqfs");
    std::ofstream(dir / "Bench-1.0.AppImage", std::ios::binary) << image;

    // The handler ignores the request and returns the whole image, so any path under the server's
    // URL gets the same file; it reads image through this, which the static Setup keeps alive for
    // the whole process.
    server = std::move(
        httptest::Server::Start([this](const httptest::ReceivedRequest&, std::stop_token) {
          httptest::Reply r;
          r.body = image;
          return r;
        }).value());
    // Set before the database and adapter are created, so that home, data and temporary files land
    // under dir and are removed with it.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "home/data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    fs::create_directories(dir / "home");
    db = storage::Open((dir / "state.db").string()).value();
    adapter = appimage::New("user", nullptr, db, "", 2, "error").value();
  }
  ~Setup() { fs::remove_all(dir); }

  std::string url() const { return server->URL() + "/Bench-1.0.AppImage"; }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_InstallAgainstCurl(benchmark::State& state) {
  static Setup setup;
  const auto ctx = platform::Context::Background();
  double curl_total = 0, install_total = 0;
  for (auto _ : state) {
    platform::process::Command curl;
    curl.program = "curl";
    curl.args = {"-s", "-o", (setup.dir / "curl.out").string(), setup.url()};
    const auto c0 = Clock::now();
    if (!platform::process::Run(ctx, curl)) {
      state.SkipWithError("curl failed");
      return;
    }
    const double curl_s = seconds(Clock::now() - c0);
    const auto i0 = Clock::now();
    if (!setup.adapter->Install(ctx, "bench", setup.url())) {
      state.SkipWithError("install failed");
      return;
    }
    const double install_s = seconds(Clock::now() - i0);
    // With UseManualTime, only the install's time is reported as the iteration time; curl's time
    // goes only into the counters.
    state.SetIterationTime(install_s);
    curl_total += curl_s;
    install_total += install_s;
    (void)setup.adapter->Uninstall(ctx, "bench", "Bench");
    fs::remove(setup.dir / "curl.out");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl_total / n;
  state.counters["install_s"] = install_total / n;
  state.counters["ratio"] = install_total / curl_total;
  // 1 when the mean install is within 1.5 times the mean curl time plus 0.2 s; for a 0.4 s curl
  // the limit is 0.8 s.
  state.counters["goal_met"] = install_total / n <= 1.5 * curl_total / n + 0.2 ? 1 : 0;
}
BENCHMARK(BM_InstallAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

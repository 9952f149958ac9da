// One publish of 50 entries whose icon names no file of the profile has, beside a Nix profile
// holding a 50,000-file icon theme, against the same publish without Icon lines (the floor:
// the entries, the linking walk and the record), in the same run. Each missing icon is looked
// up in one table built by one walk of the source. Goal: at most 3 times the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/adapter/xdg/record.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/fs/fs.hpp"

namespace xdg = vendaro::xdg;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 50;
constexpr int kSizes = 25;     // size directories of the theme
constexpr int kPerDir = 1000;  // icons in each of apps/ and mimetypes/ of a size
constexpr double kGoal = 3.0;  // most the missing icons may cost, as a multiple of the floor

void touch(const std::string& path, const std::string& content = "", mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A Nix profile with its icon theme, and two application directories of the same entries:
// one naming icons nobody has, one naming none.
struct Profile {
  std::string root;
  xdg::Source with_icons, without_icons;

  Profile() {
    auto dir = vendaro::platform::fs::MkdirTemp("", "xdg-bench-");
    if (!dir) std::abort();
    root = *dir;
    for (int s = 0; s < kSizes; ++s) {
      for (const char* context : {"apps", "mimetypes"}) {
        const std::string d = root + "/share/icons/hicolor/" + std::to_string(16 + s) + "x" +
                              std::to_string(16 + s) + "/" + context;
        stdfs::create_directories(d);
        for (int i = 0; i < kPerDir; ++i) touch(d + "/icon-" + std::to_string(i) + ".png", "png");
      }
    }
    touch(root + "/share/icons/hicolor/index.theme", "[Icon Theme]\n");
    stdfs::create_directories(root + "/bin");
    touch(root + "/bin/app", "", 0755);
    for (const char* apps : {"with", "without"}) {
      stdfs::create_directories(root + "/" + apps + "/applications");
      for (int i = 0; i < kEntries; ++i) {
        std::string entry =
            "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) + "\nExec=app %U\n";
        if (std::string(apps) == "with") entry += "Icon=missing-" + std::to_string(i) + "\n";
        touch(root + "/" + apps + "/applications/app-" + std::to_string(i) + ".desktop", entry);
      }
    }
    for (auto [src, apps] : {std::pair{&with_icons, "with"}, {&without_icons, "without"}}) {
      src->Backend = "nix";
      src->AppDirs = {root + "/" + apps + "/applications"};
      src->IconDirs = {root + "/share/icons"};
      src->BinDir = root + "/bin";
      src->Roots = {root};
    }
  }
  ~Profile() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PublishMissingIcons50(benchmark::State& state) {
  static Profile profile;
  auto db = vendaro::storage::Open(profile.root + "/state/state.db");
  if (!db) {
    state.SkipWithError(db.error().What().c_str());
    return;
  }
  auto records = xdg::NewDBRecordStore(*db);
  double with_s = 0, floor_s = 0;
  for (auto _ : state) {
    for (auto [src, share, total] : {std::tuple{&profile.with_icons, "/share-with", &with_s},
                                     {&profile.without_icons, "/share-without", &floor_s}}) {
      const auto start = Clock::now();
      auto res = xdg::Generate(profile.root + share, {*src}, *records);
      *total += seconds(Clock::now() - start);
      if (!res || res->Written.size() != kEntries) {
        state.SkipWithError("publish failed");
        return;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["with_icons_s"] = with_s / n;
  state.counters["no_icon_floor_s"] = floor_s / n;
  state.counters["ratio"] = floor_s > 0 ? with_s / floor_s : 0;
  state.counters["goal_ratio"] = kGoal;
}
BENCHMARK(BM_PublishMissingIcons50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

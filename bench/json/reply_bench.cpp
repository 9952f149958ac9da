// Encoding a ListInstalled reply of 10,000 packages (about 16.7 MB of JSON): the streamed
// writer against the tree it replaced (an nlohmann ordered_json built member by member, then
// dumped), in the same run. Goal: at least 300 MB/s for the streamed writer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::api {

// The tree form, as the records were written before the streamed writer: the baseline.
void ToJson(platform::Json& out, const Screenshot& v) {
  platform::Put(out, "url", v.URL);
  platform::PutOmitEmpty(out, "thumbnail", v.Thumbnail);
  platform::PutOmitEmpty(out, "caption", v.Caption);
}

void ToJson(platform::Json& out, const Release& v) {
  platform::Put(out, "version", v.Version);
  platform::PutOmitEmpty(out, "date", v.Date);
  platform::PutOmitEmpty(out, "notes", v.Notes);
}

void ToJson(platform::Json& out, const AppStream& v) {
  using platform::PutOmitEmpty;
  PutOmitEmpty(out, "developer", v.Developer);
  PutOmitEmpty(out, "project_group", v.ProjectGroup);
  PutOmitEmpty(out, "categories", v.Categories);
  PutOmitEmpty(out, "keywords", v.Keywords);
  PutOmitEmpty(out, "screenshots", v.Screenshots);
  PutOmitEmpty(out, "releases", v.Releases);
  PutOmitEmpty(out, "content_rating", v.ContentRating);
  PutOmitEmpty(out, "content_rating_age", v.ContentRatingAge);
  PutOmitEmpty(out, "translations", v.Translations);
  PutOmitEmpty(out, "origin_remote", v.OriginRemote);
  PutOmitEmpty(out, "paragraphs", v.Paragraphs);
  PutOmitEmpty(out, "donation_url", v.DonationURL);
  PutOmitEmpty(out, "help_url", v.HelpURL);
  PutOmitEmpty(out, "bugtracker_url", v.BugtrackerURL);
  PutOmitEmpty(out, "vcs_browser_url", v.VCSBrowserURL);
  PutOmitEmpty(out, "contribute_url", v.ContributeURL);
  PutOmitEmpty(out, "translate_url", v.TranslateURL);
  PutOmitEmpty(out, "verified", v.Verified);
  PutOmitEmpty(out, "verified_by", v.VerifiedBy);
}

void ToJson(platform::Json& out, const InstalledPackage& v) {
  using platform::Put;
  using platform::PutOmitEmpty;
  Put(out, "id", v.ID);
  Put(out, "name", v.Name);
  PutOmitEmpty(out, "summary", v.Summary);
  PutOmitEmpty(out, "description", v.Description);
  PutOmitEmpty(out, "version", v.Version);
  Put(out, "backend", v.Backend);
  PutOmitEmpty(out, "app_id", v.AppID);
  PutOmitEmpty(out, "icon_url", v.IconURL);
  PutOmitEmpty(out, "icon_urls", v.IconURLs);
  PutOmitEmpty(out, "homepage", v.Homepage);
  PutOmitEmpty(out, "license", v.License);
  PutOmitEmpty(out, "size", v.Size);
  PutOmitEmpty(out, "installed_size", v.InstalledSize);
  PutOmitEmpty(out, "addon_count", v.AddonCount);
  PutOmitEmpty(out, "compatible_addon_count", v.CompatibleAddonCount);
  PutOmitEmpty(out, "recent_downloads", v.RecentDownloads);
  PutOmitEmpty(out, "appstream", v.AppStream);
  PutOmitEmpty(out, "desktop_ids", v.DesktopIDs);
  Put(out, "installed_at", v.InstalledAt);
  Put(out, "auto_updates", v.AutoUpdates);
  Put(out, "scope", v.Scope);
  PutOmitEmpty(out, "container_id", v.ContainerID);
}

}  // namespace vendaro::api

namespace {

using namespace vendaro;
using Clock = std::chrono::steady_clock;

constexpr int kPackages = 10000;

// A Flathub-like installed application: catalogue metadata with screenshots, releases,
// translations and a few non-ASCII and escaped characters, as real listings carry them.
api::InstalledPackage Installed(int i) {
  const std::string n = std::to_string(i);
  api::InstalledPackage p;
  p.ID = "org.bench.App" + n;
  p.Name = "Bench App " + n;
  p.Summary = "Edit, organise and share your files \xe2\x80\x93 quickly";
  p.Description =
      "Bench App is a friendly tool for everyday work.\n\nIt opens \"many\" formats, keeps a "
      "history of changes and syncs with your other devices. Caf\xc3\xa9-tested since 2015.";
  p.Version = "1." + std::to_string(i % 50) + ".3";
  p.Backend = "flatpak";
  p.AppID = p.ID;
  p.IconURL =
      "file:///var/lib/flatpak/appstream/flathub/x86_64/active/icons/128x128/" + p.ID + ".png";
  p.IconURLs = {{64, "https://dl.flathub.org/media/org/bench/" + n + "/64.png"},
                {128, "https://dl.flathub.org/media/org/bench/" + n + "/128.png"}};
  p.Homepage = "https://bench.example.org/app" + n;
  p.License = "GPL-3.0-or-later";
  p.Size = 48'000'000 + i;
  p.InstalledSize = 152'000'000 + i;
  p.RecentDownloads = 1000 + i;
  api::AppStream as;
  as.Developer = "The Bench Project";
  as.Categories = {"Utility", "Office"};
  as.Keywords = {"files", "editor", "sync"};
  for (int s = 0; s < 2; ++s) {
    const std::string base =
        "https://dl.flathub.org/media/org/bench/" + n + "/shot" + std::to_string(s);
    as.Screenshots.push_back({base + ".png", base + "-624x351.png", "The main window"});
  }
  as.Releases = {{p.Version, "2024-05-01", "Fixes a crash when opening large files."},
                 {"1.0.0", "2023-01-15", "First stable release."}};
  as.ContentRating = "oars-1.1";
  as.Translations = {"de", "fr", "es", "it", "pt_BR", "ja", "zh_CN"};
  as.OriginRemote = "flathub";
  as.Paragraphs = {"Bench App is a friendly tool for everyday work.",
                   "It opens many formats and keeps a history of changes."};
  p.AppStream = std::move(as);
  p.DesktopIDs = {p.ID + ".desktop"};
  p.InstalledAt = *platform::ParseRFC3339("2024-05-01T10:00:00Z");
  p.Scope = "system";
  return p;
}

const std::vector<api::InstalledPackage>& Reply() {
  static const auto* reply = [] {
    auto* list = new std::vector<api::InstalledPackage>;
    for (int i = 0; i < kPackages; ++i) list->push_back(Installed(i));
    return list;
  }();
  return *reply;
}

std::string Tree(const std::vector<api::InstalledPackage>& reply) {
  return platform::DumpJson(platform::EncodeValue(reply));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration encodes the reply both ways; the counters give both rates and their ratio.
void BM_ListInstalledReply10000(benchmark::State& state) {
  const auto& reply = Reply();
  if (platform::EncodeJson(reply) != Tree(reply)) {
    state.SkipWithError("the two encodings differ");
    return;
  }
  double streamed_s = 0, tree_s = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string streamed = platform::EncodeJson(reply);
    streamed_s += Seconds(Clock::now() - start);
    start = Clock::now();
    std::string tree = Tree(reply);
    tree_s += Seconds(Clock::now() - start);
    bytes = streamed.size();
    benchmark::DoNotOptimize(streamed);
    benchmark::DoNotOptimize(tree);
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["streamed_mb_s"] = streamed_s > 0 ? total / streamed_s / 1e6 : 0;
  state.counters["tree_mb_s"] = tree_s > 0 ? total / tree_s / 1e6 : 0;
  state.counters["ratio"] = streamed_s > 0 ? tree_s / streamed_s : 0;
}
BENCHMARK(BM_ListInstalledReply10000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

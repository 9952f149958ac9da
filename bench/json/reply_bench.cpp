// Encoding a ListInstalled reply of 10,000 packages (about 16.7 MB of JSON): the streamed
// writer against its floor in the same run, a plain loop that escapes and copies every text
// of the same records with its key into one buffer (what any JSON writer must do at least).
// Goals: at least 300 MB/s, and within 2x of the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace {

using namespace vendaro;
using Clock = std::chrono::steady_clock;

// Both the streamed writer and the floor encode the same 10,000 records.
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
  // The version cycles with i % 50; for i = 123 it is "1.23.3".
  p.Version = "1." + std::to_string(i % 50) + ".3";
  p.Backend = "flatpak";
  p.AppID = p.ID;
  p.IconURL =
      "file:///var/lib/flatpak/appstream/flathub/x86_64/active/icons/128x128/" + p.ID + ".png";
  p.IconURLs = {{64, "https://dl.flathub.org/media/org/bench/" + n + "/64.png"},
                {128, "https://dl.flathub.org/media/org/bench/" + n + "/128.png"}};
  p.Homepage = "https://bench.example.org/app" + n;
  p.License = "GPL-3.0-or-later";
  // Adding i makes every record's numbers distinct, so their digit counts vary slightly.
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
  // The result of ParseRFC3339 is dereferenced without a check; the literal is a fixed timestamp.
  p.InstalledAt = *platform::ParseRFC3339("2024-05-01T10:00:00Z");
  p.Scope = "system";
  return p;
}

// The records are built on the first call and kept for the whole process, so building them is
// never part of a timed iteration.
const std::vector<api::InstalledPackage>& Reply() {
  static const auto* reply = [] {
    auto* list = new std::vector<api::InstalledPackage>;
    for (int i = 0; i < kPackages; ++i) list->push_back(Installed(i));
    return list;
  }();
  return *reply;
}

// The floor: quote and escape one text after its key, byte by byte.
void Escaped(std::string& out, std::string_view key, std::string_view text) {
  out.push_back('"');
  out.append(key);
  out.append("\":\"", 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00", 4);
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.append("\",", 2);
}

// Appends "key":value, with a trailing comma, for example "size":48000000, for i = 0.
void Number(std::string& out, std::string_view key, int64_t v) {
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
  out.append(std::to_string(v));
  out.push_back(',');
}

// Emits only keys, escaped texts and numbers, without braces or brackets, so it measures the text
// work every writer must do and none of the structure.
std::string Floor(const std::vector<api::InstalledPackage>& reply) {
  std::string out;
  for (const auto& p : reply) {
    // The pairs point at the record's strings, so the loop copies no text before escaping it.
    for (auto [key, text] : {std::pair<std::string_view, const std::string*>{"id", &p.ID},
                             {"name", &p.Name},
                             {"summary", &p.Summary},
                             {"description", &p.Description},
                             {"version", &p.Version},
                             {"backend", &p.Backend},
                             {"app_id", &p.AppID},
                             {"icon_url", &p.IconURL},
                             {"homepage", &p.Homepage},
                             {"license", &p.License},
                             {"scope", &p.Scope}}) {
      Escaped(out, key, *text);
    }
    // Each icon size becomes a key, for example "64" followed by its URL.
    for (const auto& [size, url] : p.IconURLs) Escaped(out, std::to_string(size), url);
    Number(out, "size", p.Size);
    Number(out, "installed_size", p.InstalledSize);
    Number(out, "recent_downloads", p.RecentDownloads);
    // AppStream fields are written only when the optional is set; every record here sets it.
    if (p.AppStream) {
      const auto& as = *p.AppStream;
      Escaped(out, "developer", as.Developer);
      for (const auto& t : as.Categories) Escaped(out, "", t);
      for (const auto& t : as.Keywords) Escaped(out, "", t);
      for (const auto& sh : as.Screenshots) {
        Escaped(out, "url", sh.URL);
        Escaped(out, "thumbnail", sh.Thumbnail);
        Escaped(out, "caption", sh.Caption);
      }
      for (const auto& r : as.Releases) {
        Escaped(out, "version", r.Version);
        Escaped(out, "date", r.Date);
        Escaped(out, "notes", r.Notes);
      }
      Escaped(out, "content_rating", as.ContentRating);
      for (const auto& t : as.Translations) Escaped(out, "", t);
      Escaped(out, "origin_remote", as.OriginRemote);
      for (const auto& t : as.Paragraphs) Escaped(out, "", t);
    }
    for (const auto& t : p.DesktopIDs) Escaped(out, "", t);
    // RFC3339 builds a new string for each record, so formatting the date counts towards the
    // floor's time.
    Escaped(out, "installed_at", p.InstalledAt.RFC3339());
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration encodes the reply and runs the floor; the counters give both rates, their
// ratio and the goals.
void BM_ListInstalledReply10000(benchmark::State& state) {
  const auto& reply = Reply();
  double streamed_s = 0, floor_s = 0;
  size_t bytes = 0, floor_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string streamed = platform::EncodeJson(reply);
    streamed_s += Seconds(Clock::now() - start);
    start = Clock::now();
    std::string floor = Floor(reply);
    floor_s += Seconds(Clock::now() - start);
    // Sizes are taken from the last iteration; the reply never changes, so every iteration
    // produces the same sizes.
    bytes = streamed.size();
    floor_bytes = floor.size();
    benchmark::DoNotOptimize(streamed);
    benchmark::DoNotOptimize(floor);
  }
  // For example, 16.7 MB over 10 iterations gives 167 MB in total, which is divided by the summed
  // streamed time.
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  const double mb_s = streamed_s > 0 ? total / streamed_s / 1e6 : 0;
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["floor_mb"] = static_cast<double>(floor_bytes) / 1e6;
  state.counters["streamed_mb_s"] = mb_s;
  state.counters["floor_mb_s"] = floor_s > 0
                                     ? static_cast<double>(floor_bytes) *
                                           static_cast<double>(state.iterations()) / floor_s / 1e6
                                     : 0;
  // For example, streamed 0.06 s against floor 0.04 s gives 1.5, and the 2x goal counter gives
  // 0.75. A value at or below 1 means the goal is met.
  state.counters["vs_floor"] = floor_s > 0 ? streamed_s / floor_s : 0;
  state.counters["vs_floor_goal_2x"] = floor_s > 0 ? streamed_s / floor_s / 2 : 0;
  // A value below 1 means the rate is faster than 300 MB/s; 400 MB/s gives 0.75.
  state.counters["vs_goal_300mb_s"] = mb_s > 0 ? 300 / mb_s : 0;
}
// A fixed 10 iterations keeps the run short, since each iteration encodes about 16.7 MB twice.
BENCHMARK(BM_ListInstalledReply10000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

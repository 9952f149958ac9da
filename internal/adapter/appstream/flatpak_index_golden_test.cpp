// Everything the index answers for a varied two-remote installation, compared with a
// recorded answer: a change of how the index is stored must not change what it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/appstream/test_fixtures.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {
namespace {

using testing::GzipMember;
using testing::SampleComponents;
using testing::TempDir;

// Wraps component XML in a components element whose origin attribute names the remote.
std::string Catalogue(const std::string& origin, const std::string& components) {
  return "<?xml version=\"1.0\"?>\n<components origin=\"" + origin + "\">\n" + components +
         "</components>\n";
}

// An installation with two remotes whose ids overlap (alpha keeps them, though beta's
// branch sorts after its own) and cached icons on disk for every fourth application of alpha.
void WriteInstallation(const TempDir& dir) {
  // Catalogues sit under each remote's arch and "active" directory, which is where the index looks
  // for them.
  const std::string active = "/x86_64/active/";
  // Alpha's catalogue is gzip-compressed and beta's is plain, so both forms are read; the sample
  // ranges 0–60 and 40–80 overlap in their ids.
  dir.Write("appstream/alpha" + active + "appstream.xml.gz",
            GzipMember(Catalogue("alpha", SampleComponents(0, 60))));
  dir.Write("appstream/beta" + active + "appstream.xml",
            Catalogue("beta", SampleComponents(40, 80, "zeta")));
  // Steps of four give 15 cached 64x64 icons, for App0, App4, … App56.
  for (int i = 0; i < 60; i += 4) {
    dir.Write(
        "appstream/alpha" + active + "icons/64x64/org.sample.App" + std::to_string(i) + ".png",
        "png");
  }
}

// Optional fields become keys only when set, so an absent IconURLs or AppStream reads differently
// from an empty one.
std::string EnrichedJson(const Enriched& e) {
  platform::Json j = platform::Json::object();
  j["name"] = e.Name;
  j["summary"] = e.Summary;
  j["description"] = e.Description;
  j["icon_url"] = e.IconURL;
  if (e.IconURLs) {
    platform::Json icons = platform::Json::object();
    // JSON object keys are strings, so the pixel size is written as text.
    for (const auto& [size, url] : *e.IconURLs) icons[std::to_string(size)] = url;
    j["icon_urls"] = icons;
  }
  j["homepage"] = e.Homepage;
  j["license"] = e.License;
  j["remote"] = e.Remote;
  // The AppStream block is encoded and parsed back so it nests as a JSON object rather than as a
  // quoted string.
  if (e.AppStream) j["appstream"] = platform::ParseJson(platform::EncodeJson(*e.AppStream)).value();
  return platform::DumpJson(j);
}

std::string Joined(const std::vector<std::string>& list) { return platform::Join(list, ","); }

std::string WithoutDir(std::string line, const std::string& dir) {
  // Every occurrence is replaced, so the recorded answers do not depend on where the scratch
  // directory was made.
  for (auto at = line.find(dir); at != std::string::npos; at = line.find(dir, at)) {
    line.replace(at, dir.size(), "<dir>");
  }
  return line;
}

// One line per answer, sorted; the scratch directory's path is written as <dir>.
std::string Answers(const FlatpakIndex& index, const std::string& dir) {
  std::vector<std::string> lines;
  std::vector<std::string> ids;
  index.Each([&](const std::string& id, const Enriched& e) {
    ids.push_back(id);
    lines.push_back("lookup " + id + " " + EnrichedJson(e));
    return true;
  });
  // App0 through App81 are queried whether or not they are indexed, so the answers for absent ids
  // are recorded too; the later unique drops the ids that Each already collected.
  for (int i = 0; i < 82; ++i) ids.push_back("org.sample.App" + std::to_string(i));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // RemoteFor gets a full "id/arch/branch" ref, and Lookup below gets the id with ".desktop", so
    // the recorded facts also cover ref parsing and id normalization.
    std::string line = "facts " + id + " superseded=" + (index.Superseded(id) ? "1" : "0") +
                       " remote=" + index.RemoteFor(id + "/x86_64/stable") +
                       " addons=" + std::to_string(index.AddonCount(id)) + ":" +
                       Joined(index.AddonIDs(id)) + " branches=";
    for (const auto& b : index.AddonBranches(id)) line += b + "=" + index.AddonVersion(id, b) + ";";
    for (const auto& [addon, e] : index.AddonsOf(id)) line += " of:" + addon + "=" + e.Name;
    const auto found = index.Lookup(id + ".desktop");
    line += std::string(" desktop=") + (found ? found->Name : "-");
    lines.push_back(line);
  }
  // The category map is copied by value so each id list can be sorted, which keeps the line
  // independent of the order in which the ids are stored.
  for (auto [cat, apps] : index.CategoryApps()) {
    std::sort(apps.begin(), apps.end());
    lines.push_back("category [" + cat + "] " + Joined(apps));
  }
  for (const auto& [cat, n] : index.CategoryCounts()) {
    lines.push_back("count [" + cat + "] " + std::to_string(n));
  }
  // Case, a leading space and the empty name probe how AppsInCategory matches.
  for (const char* cat : {"game", "Game", " Game", "utility", "none", ""}) {
    std::string line = std::string("in [") + cat + "]";
    for (const auto& [id, e] : index.AppsInCategory(cat)) line += " " + id + "=" + e.Name;
    lines.push_back(line);
  }
  // Sorting all lines makes the output independent of the order in which Each visits applications.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += WithoutDir(line, dir) + "\n";
  return out;
}

TEST(IndexAnswers, SameAsRecorded) {
  TempDir dir;
  WriteInstallation(dir);
  auto index = NewFlatpakIndex(api::kScopeSystem, {.base_dir = dir.path(), .locales = {"de"}});
  const std::string got = Answers(*index, dir.path());
  // With RECORD set, the current answers overwrite the recorded file, relative to the working
  // directory, before they are compared.
  if (std::getenv("RECORD")) std::ofstream("testdata/index_answers.txt") << got;
  const std::string want = testing::ReadFile("testdata/index_answers.txt");
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vendaro::appstream

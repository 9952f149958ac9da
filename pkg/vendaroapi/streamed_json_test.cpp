// Records with hard texts and numbers: written in the library's own form, read back whole.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::api {
namespace {

// One record's three texts, which must all match.
struct Case {
  const char* name;
  std::string text;       // as written
  std::string redumped;   // parsed and dumped again by the library
  std::string reencoded;  // decoded into a fresh record and written again
  // False where the written text cannot decode back to the same value.
  bool reads_back = true;
};

// Builds a case: writes the record, parses and re-dumps it with the library, and decodes it into a
// fresh R to write it again.
template <class R>
Case Of(const char* name, const R& r) {
  Case c{name, platform::EncodeJson(r), "", "", true};
  auto tree = platform::ParseJson(c.text);
  // When parsing or decoding fails, the error text takes the place of the output, so the mismatch
  // shows the cause.
  c.redumped = tree ? platform::DumpJson(*tree) : tree.error().What();
  R back{};
  auto st = platform::DecodeJson(c.text, back);
  c.reencoded = st ? platform::EncodeJson(back) : st.error().What();
  return c;
}

const std::string kControls = "ctl\x01\x07\b\t\n\v\f\r\x1b\x1f\x7f";
const std::string kUnicode = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae \xef\xbf\xbf";
const std::string kInvalid = "a\xff b\xc3 c\xe2\x82 d\xed\xa0\x80 e\xc0\xaf f\x80\x80";
// JSON requires escaping the quote and the backslash, and may leave the slash as it is; the
// re-dump pins down the writer's choice.
const std::string kQuoted = R"(say "hi" \ back/slash)";

// Fills string members with the hard texts and numeric members with int64 extremes and negatives.
Package TrickyPackage() {
  Package p;
  p.ID = kControls;
  p.Name = kUnicode;
  p.Summary = kInvalid;
  p.Description = kQuoted;
  p.Backend = "flatpak";
  // The first members take both int64 ends and -1, so the numbers must be written without loss.
  p.IconURLs = {{std::numeric_limits<int64_t>::min(), kInvalid},
                {-1, ""},
                {std::numeric_limits<int64_t>::max(), kUnicode}};
  p.Size = std::numeric_limits<int64_t>::max();
  p.InstalledSize = std::numeric_limits<int64_t>::min();
  p.AddonCount = -1;
  p.AppStream = AppStream{};  // present and empty: written as {}
  // Lists containing empty entries as well as hard ones.
  p.AppStream->Screenshots = {{"", "", ""}, {kInvalid, kControls, kUnicode}};
  p.AppStream->Releases = {{"", "", ""}};
  p.AppStream->Keywords = {"", kInvalid};
  p.AppStream->ContentRatingAge = -18;
  p.DesktopIDs = {};
  return p;
}

// The library re-dumps exactly what the writer wrote (escapes, replacement characters, number
// forms), and the record reads back to the same text.
TEST(StreamedJsonTest, TrickyRecordsInTheLibrarysFormAndBack) {
  Package empty_strings;  // every always-written member empty, every other member omitted
  SearchResult hit;
  // Fills only the Package part of the search result.
  static_cast<Package&>(hit) = TrickyPackage();
  hit.Sources = {{}, {kUnicode, kInvalid, kControls, kQuoted, true, "user"}};
  InstalledPackage installed;
  static_cast<Package&>(installed) = TrickyPackage();
  // Nanosecond precision and a +02:00 offset, both of which the written form has to carry through
  // a decode.
  auto at = platform::ParseRFC3339("2024-05-01T10:00:00.123456789+02:00");
  ASSERT_TRUE(at);
  installed.InstalledAt = *at;
  installed.ContainerID = kInvalid;

  // Both empty and default records are included, so that omitted and always-written members are
  // covered as well.
  std::vector<Case> cases = {
      Of("empty package", empty_strings),
      Of("empty appstream", AppStream{}),
      Of("tricky package", TrickyPackage()),
      Of("search result", hit),
      Of("installed", installed),
      Of("addon",
         AddonSummary{kInvalid, kUnicode, "", kControls, "", true, "", {{0, ""}}, -5, "", ""}),
      Of("update", UpdateInfo{kQuoted, kUnicode, "nix", "user", kInvalid, "",
                              std::numeric_limits<int64_t>::min()}),
      Of("repository", Repository{kControls, kInvalid, kQuoted, "", "", true}),
      Of("backend info", BackendInfo{"snap", false, kUnicode, "system", true}),
      Of("category", CategoryCount{kInvalid, std::numeric_limits<int64_t>::max(), {"", kControls}}),
      Of("version", AppImageVersion{kUnicode, "", kInvalid, -1, *at}),
      Of("duplicate", EntryDuplicate{kControls, kUnicode, kInvalid, kQuoted}),
      Of("appimage settings", AppImageSettings{kInvalid, std::numeric_limits<int64_t>::min(), ""}),
      Of("os status", OSStatus{OSDeployment{}, std::nullopt,
                               OSDeployment{kInvalid, kUnicode, kControls, kQuoted, true, true},
                               false, kInvalid}),
      Of("default settings", DefaultDaemonSettings()),
      Of("fresh settings", DaemonSettings{}),
      Of("default priority", DefaultPriority()),
      Of("empty priority", Priority{}),
  };

  DaemonSettings s = DefaultDaemonSettings();
  s.Poller.Interval = kInvalid;
  s.Backend.Nix.AcceptLicense = {kControls, kUnicode};
  s.Backend.Nix.KeepHistoryDays = std::numeric_limits<int64_t>::min();
  // Engaged and empty, so the list is written as [] rather than null.
  s.Sources.Disabled = std::vector<Backend>{};
  s.VendaroMap.URL = kQuoted;
  cases.push_back(Of("tricky settings", s));

  EffectivePriority eff;
  // One category key is empty, and each map holds a key built from the hard texts.
  eff.Category = std::map<Category, PriorityRule>{{kInvalid, {{kUnicode}}}, {"", {}}};
  eff.App = std::map<std::string, PriorityRule>{{kControls, {{"", kQuoted}}}};
  eff.SystemOverride = true;
  cases.push_back(Of("tricky priority", eff));

  // Values whose shortest written form is hard to get right: thirds, tiny and huge exponents,
  // negative zero, a value with a .5 fraction, and two values that are not finite.
  const double progress[] = {0,
                             1,
                             0.25,
                             0.1,
                             1.0 / 3,
                             1e-7,
                             -0.0,
                             1e15,
                             1e20,
                             999999.5,
                             -1,
                             2.5e-300,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
  for (double v : progress) {
    Operation op;
    op.ID = kControls;
    op.Status = kUnicode;
    op.Error = kInvalid;
    // Progress is the only member that changes across these cases.
    op.Progress = v;
    cases.push_back(Of("operation", op));
    // Not finite: written as null, which reading leaves as it was.
    cases.back().reads_back = std::isfinite(v);
  }

  // Every case must re-dump identically; the decoded copy is compared only where the value can
  // read back.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.redumped) << c.name;
    if (c.reads_back) {
      EXPECT_EQ(c.text, c.reencoded) << c.name;
    }
  }
}

}  // namespace
}  // namespace vendaro::api

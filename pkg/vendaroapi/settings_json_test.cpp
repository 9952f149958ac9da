// JSON forms of operations, the OS status, the settings and the priority rules.
#include <gtest/gtest.h>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/appimage_settings.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/operation.hpp"
#include "pkg/vendaroapi/os.hpp"
#include "pkg/vendaroapi/priority.hpp"

namespace vendaro::api {
namespace {

using platform::DecodeJson;
using platform::EncodeJson;

constexpr char kDefaultSettingsJson[] =
    R"({"poller":{"interval":"24h","notify":true},"updates":{},"os":{"check":true},)"
    R"("backend":{"nix":{"keep_history_days":0},"brew":{"no_auto_update":true,)"
    R"("no_analytics":true,"no_install_cleanup":true},"appimage":{}},)"
    R"("sources":{"disabled":["snap"]},"vendaromap":{}})";

// Encodes the defaults, then a record with every member set, and checks that the full form decodes
// and re-encodes to the same text.
TEST(DaemonSettingsJsonTest, DefaultsAndFullForm) {
  EXPECT_EQ(EncodeJson(DefaultDaemonSettings()), kDefaultSettingsJson);

  DaemonSettings s;
  // Interval "6h" with notify false, so only "interval" is written for the poller.
  s.Poller = {"6h", false};
  s.Updates = {true, "0 3 * * *"};
  s.OS = {false, true};
  // Positional fields, in JSON order: allow_unfree, allow_broken, allow_insecure, accept_license,
  // show_developer_packages, keep_history_days.
  s.Backend.Nix = {true, true, true, {"a", "b"}, true, 14};
  s.Backend.Brew = {false, false, false};
  s.Backend.AppImage.HasGitHubToken = true;
  s.Sources.Disabled = std::vector<Backend>{};
  s.VendaroMap.URL = "https://map.example/";
  const std::string want =
      R"({"poller":{"interval":"6h"},"updates":{"auto":true,"cron":"0 3 * * *"},)"
      R"("os":{"auto":true},"backend":{"nix":{"allow_unfree":true,"allow_broken":true,)"
      R"("allow_insecure":true,"accept_license":["a","b"],"show_developer_packages":true,)"
      R"("keep_history_days":14},"brew":{"no_auto_update":false,"no_analytics":false,)"
      R"("no_install_cleanup":false},"appimage":{"has_github_token":true}},)"
      R"("sources":{"disabled":[]},"vendaromap":{"url":"https://map.example/"}})";
  EXPECT_EQ(EncodeJson(s), want);

  // Decoding into a default-constructed record and encoding again must reproduce the full form
  // byte for byte.
  DaemonSettings back;
  ASSERT_TRUE(DecodeJson(want, back));
  EXPECT_EQ(EncodeJson(back), want);

  // A list that was never filled is null.
  DaemonSettings fresh;
  EXPECT_NE(EncodeJson(fresh).find(R"("sources":{"disabled":null})"), std::string::npos);
}

// Decoding merges onto the record it is given rather than replacing it, so each patch is applied
// to the defaults and the whole result is compared.
TEST(DaemonSettingsJsonTest, DecodingMergesOntoCurrentSettings) {
  struct Case {
    const char* name;
    const char* patch;
    std::string want;  // the settings afterwards
  };
  const std::string d = kDefaultSettingsJson;
  // Replaces the first occurrence of `from` in the default text; each `from` must occur there,
  // because replace at npos throws std::out_of_range.
  auto with = [&d](const std::string& from, const std::string& to) {
    std::string s = d;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The rules shown: null on a list sets it to null, [] empties it, a given list replaces the old
  // one whole, and null on a scalar or a record keeps the current value. Objects merge key by key,
  // and unknown or differently cased keys are skipped without error.
  const Case cases[] = {
      {"empty object", "{}", d},
      {"null list clears", R"({"sources":{"disabled":null}})",
       with(R"("disabled":["snap"])", R"("disabled":null)")},
      {"empty list clears", R"({"sources":{"disabled":[]}})",
       with(R"("disabled":["snap"])", R"("disabled":[])")},
      {"list replaced whole", R"({"sources":{"disabled":["nix","brew"]}})",
       with(R"("disabled":["snap"])", R"("disabled":["nix","brew"])")},
      {"null scalar keeps", R"({"poller":{"notify":null,"interval":"1h"}})",
       with(R"("interval":"24h")", R"("interval":"1h")")},
      {"null record keeps", R"({"backend":null,"os":null})", d},
      {"object merges key by key", R"({"backend":{"brew":{"no_analytics":false}}})",
       with(R"("no_analytics":true)", R"("no_analytics":false)")},
      {"unknown and miscased keys", R"({"Poller":{"interval":"1s"},"extra":[1]})", d},
  };
  for (const auto& c : cases) {
    // A fresh copy of the defaults for each case, so one patch cannot leak into the next.
    DaemonSettings s = DefaultDaemonSettings();
    auto st = DecodeJson(c.patch, s);
    // On failure the decoder's error text is printed next to the case name.
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    EXPECT_EQ(EncodeJson(s), c.want) << c.name;
  }

  DaemonSettings s = DefaultDaemonSettings();
  // A value of the wrong JSON type fails the whole decode: a string where a bool is expected, or
  // where a list is expected.
  EXPECT_FALSE(DecodeJson(R"({"poller":{"notify":"yes"}})", s));
  EXPECT_FALSE(DecodeJson(R"({"sources":{"disabled":"snap"}})", s));
}

// Every empty AppImage setting is omitted, and the full form keeps the order storage_dir,
// versions_kept, conflict.
TEST(AppImageSettingsJsonTest, EmptyMembersAreLeftOut) {
  EXPECT_EQ(EncodeJson(AppImageSettings{}), "{}");
  const std::string full =
      R"({"storage_dir":"/opt/apps","versions_kept":3,"conflict":"keep-both"})";
  AppImageSettings s;
  ASSERT_TRUE(DecodeJson(full, s));
  EXPECT_EQ(s.VersionsKept, 3);
  EXPECT_EQ(EncodeJson(s), full);
}

// package_id and progress are always written, even when empty or 0, while status and error appear
// only once set.
TEST(OperationJsonTest, ProgressIsAlwaysANumber) {
  Operation op;
  op.ID = "0b7e6d1c-2f4a-4c1e-9a55-2d3c8b1f0e77";
  op.Type = kOperationInstall;
  op.Backend = "flatpak";
  op.Scope = kScopeSystem;
  op.State = kStatePending;
  const std::string head =
      R"({"id":"0b7e6d1c-2f4a-4c1e-9a55-2d3c8b1f0e77","type":"install","package_id":"",)"
      R"("backend":"flatpak","scope":"system","state":"pending",)";
  EXPECT_EQ(EncodeJson(op), head + R"("progress":0})");
  op.Progress = 0.25;
  op.Status = "Downloading";
  EXPECT_EQ(EncodeJson(op), head + R"("progress":0.25,"status":"Downloading"})");
  op.Progress = 1;
  op.State = kStateFailed;
  op.Error = "boom";
  const std::string failed = EncodeJson(op);
  // Only the tail is matched, because state has changed from the "pending" in head.
  EXPECT_NE(failed.find(R"("progress":1,"status":"Downloading","error":"boom"})"),
            std::string::npos);

  Operation back;
  ASSERT_TRUE(DecodeJson(failed, back));
  EXPECT_EQ(EncodeJson(back), failed);
  // Decoding a partial object onto a filled record changes only progress.
  ASSERT_TRUE(DecodeJson(R"({"progress":0.5})", back));
  EXPECT_EQ(back.Progress, 0.5);
}

// Absent optional deployments are left out, and inside a deployment only image is always written.
TEST(OSStatusJsonTest, AbsentDeploymentsAreLeftOut) {
  EXPECT_EQ(EncodeJson(OSStatus{}), "{}");
  OSStatus st;
  st.Booted = OSDeployment{"quay.io/org/os:stable", "41.1", "sha256:ab", "2024-06-01", true, false};
  // Only image and the pinned flag are non-empty, so the rollback form has just those two keys.
  st.Rollback = OSDeployment{"quay.io/org/os:stable", "", "", "", false, true};
  st.UpdateAvailable = true;
  st.AvailableVersion = "41.2";
  const std::string want =
      R"({"booted":{"image":"quay.io/org/os:stable","version":"41.1","digest":"sha256:ab",)"
      R"("timestamp":"2024-06-01","booted":true},"rollback":{"image":"quay.io/org/os:stable",)"
      R"("pinned":true},"update_available":true,"available_version":"41.2"})";
  EXPECT_EQ(EncodeJson(st), want);
  OSStatus back;
  ASSERT_TRUE(DecodeJson(want, back));
  // Staged is absent from the text and stays disengaged after decoding.
  EXPECT_FALSE(back.Staged);
  EXPECT_EQ(EncodeJson(back), want);
  EXPECT_EQ(EncodeJson(OSDeployment{}), R"({"image":""})");
}

// allow_user_override and default are always written, while category and app are null when never
// set and {} when set but empty.
TEST(PriorityJsonTest, MembersAlwaysWritten) {
  EXPECT_EQ(EncodeJson(Priority{}),
            R"({"allow_user_override":false,"default":{"order":[]},"category":null,"app":null})");
  const std::string defaults =
      R"({"allow_user_override":true,"default":{"order":["flatpak","brew","nix","snap",)"
      R"("appimage"]},"category":{"android":{"order":["waydroid"]},"cli":{"order":["brew",)"
      R"("nix","distrobox"]},"gui":{"order":["flatpak","distrobox"]},"windows":{"order":)"
      R"(["wine"]}},"app":{}})";
  EXPECT_EQ(EncodeJson(DefaultPriority()), defaults);

  EffectivePriority eff;
  // Assigns only the Priority base part, leaving the EffectivePriority flags at their defaults.
  static_cast<Priority&>(eff) = DefaultPriority();
  eff.HasUserFile = true;
  const std::string eff_text = EncodeJson(eff);
  // The effective form is the Priority text without its closing brace, followed by both flags;
  // system_override is written even when false.
  EXPECT_EQ(eff_text, defaults.substr(0, defaults.size() - 1) +
                          R"(,"system_override":false,"has_user_file":true})");
  EffectivePriority back;
  ASSERT_TRUE(DecodeJson(eff_text, back));
  EXPECT_EQ(EncodeJson(back), eff_text);
  // No app rule exists for "x", so the order comes from the "cli" category rule.
  EXPECT_EQ(back.ResolveOrder("x", "cli"), (std::vector<Backend>{"brew", "nix", "distrobox"}));

  Priority p;
  // A null category stays disengaged, while a null order inside an app rule decodes to an empty
  // list.
  ASSERT_TRUE(DecodeJson(R"({"category":null,"app":{"org.x":{"order":null}}})", p));
  EXPECT_FALSE(p.Category);
  ASSERT_TRUE(p.App);
  EXPECT_TRUE(p.App->at("org.x").Order.empty());
}

}  // namespace
}  // namespace vendaro::api

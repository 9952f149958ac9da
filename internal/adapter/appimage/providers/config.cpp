/*
 * Encodes and decodes the update Config as JSON through one table of member pointers. The table's
 * order is the key order on output. On input, the same table maps each JSON key to its member,
 * exactly or ignoring case. A type mismatch in one member does not stop the others from decoding,
 * but it fails the call.
 */
#include <array>
#include <functional>
#include <variant>

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Json;

// The members in their fixed order.
struct Member {
  const char* key;
  // The variant lets one generic visitor handle both string and bool members.
  std::variant<std::string Config::*, bool Config::*> field;
};

// Keys are written in this order, which the tests pin down.
constexpr std::array<Member, 8> kMembers = {{
    {"provider", &Config::Provider},
    {"embedded", &Config::Embedded},
    {"repo", &Config::Repo},
    {"host", &Config::Host},
    {"url", &Config::URL},
    {"asset_pattern", &Config::AssetPattern},
    {"tag", &Config::Tag},
    {"allow_prereleases", &Config::AllowPrereleases},
}};

// The member a JSON key decodes into: the exact name, or failing that one equal ignoring case.
const Member* FindMember(std::string_view key) {
  for (const auto& m : kMembers) {
    // An exact key wins before case folding is tried, so "Repo" only matches through the second
    // loop.
    if (key == m.key) return &m;
  }
  for (const auto& m : kMembers) {
    if (platform::EqualFold(key, m.key)) return &m;
  }
  return nullptr;
}

}  // namespace

const platform::Error& ErrNoInstallableRelease() {
  static const platform::Error err("no installable release");
  return err;
}

platform::Result<std::string> MarshalConfig(const Config& cfg) {
  try {
    Json j = Json::object();
    for (const auto& m : kMembers) {
      // Empty members are left out of the output, so a default Config encodes as "{}".
      std::visit([&](auto field) { platform::PutOmitEmpty(j, m.key, cfg.*field); }, m.field);
    }
    return platform::DumpJson(j);
  } catch (const std::exception& e) {
    return platform::Fail(platform::Errorf("marshal update config: {}", e.what()));
  }
}

platform::Result<Config> UnmarshalConfig(std::string_view text) {
  // Empty text and JSON null both give a default Config.
  if (text.empty()) return Config{};
  auto fail = [](const platform::Error& cause) {
    return platform::Fail(platform::WrapText("unmarshal update config: " + cause.What(), cause));
  };
  auto j = platform::ParseJson(text);
  if (!j) return fail(j.error());
  Config cfg;
  if (j->is_null()) return cfg;
  // An array, number, string or boolean at the top level is an error.
  if (!j->is_object()) return fail(platform::JsonTypeError(*j, "", "Config"));
  // Like encoding/json: a type mismatch does not stop the decoding; the first one is reported.
  std::optional<platform::Error> first;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Member* m = FindMember(it.key());
    // Unknown keys are skipped without error.
    if (m == nullptr) continue;
    std::visit(
        [&](auto field) {
          // Only the first mismatch is kept, and later members still decode.
          if (auto st = platform::DecodeValue(it.value(), m->key, cfg.*field); !st && !first) {
            first = st.error();
          }
        },
        m->field);
  }
  // Any mismatch discards the partly filled Config.
  if (first) return fail(*first);
  return cfg;
}

}  // namespace vendaro::appimage::providers

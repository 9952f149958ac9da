/*
 * Turns an uncompressed mappings document into the lookup tables of an index. parseApps hands each
 * application to a callback that decodes it with decodeEntry and folds it in with add, and the
 * top-level "schema", "generated" and "apps" members are checked after that. refKey, normalizeRef
 * and leafKey build the keys the tables share, and leafClaims drops any leaf that two applications
 * claim. On any failure the partly filled index is dropped.
 */
#include "internal/adapter/vendaromap/schema.hpp"

#include <fmt/format.h>

#include "internal/adapter/vendaromap/decode.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::vendaromap {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

void cutSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

// Fails first when the value is not an object, then reads the known fields in turn and returns the
// first failure. Keys it never asks for, such as "extra", are ignored.
Status decodeEntry(const Doc& in, entry& e) {
  if (auto st = requireObject(in, "apps"); !st) return st;
  if (auto st = platform::Get(in, "aliases", e.aliases); !st) return st;
  if (auto st = platform::Get(in, "minted", e.minted); !st) return st;
  if (auto st = platform::Get(in, "hidden", e.hidden); !st) return st;
  if (auto st = platform::Get(in, "blocked", e.blocked); !st) return st;
  return platform::Get(in, "backends", e.backends);
}

// Leaves claimed by more than one application map to none of them, whatever the order in
// which the applications are read.
class leafClaims {
 public:
  explicit leafClaims(std::unordered_map<std::string, std::string>& by_leaf) : by_leaf_(by_leaf) {}

  // Trace: a.one claims "ripgrep" and gets it. When b.two claims it, the leaf is erased from
  // by_leaf_ and put in ambiguous_, so a later claim by c.three returns at once. A repeat claim by
  // a.one changes nothing, and empty leaves are never stored.
  void claim(const std::string& leaf, const std::string& id) {
    if (leaf.empty() || ambiguous_.contains(leaf)) return;
    auto [it, fresh] = by_leaf_.try_emplace(leaf, id);
    if (fresh || it->second == id) return;
    by_leaf_.erase(it);
    ambiguous_.insert(leaf);
  }

 private:
  std::unordered_map<std::string, std::string>& by_leaf_;
  std::unordered_set<std::string> ambiguous_;
};

// Writes overwrite, so an alias or reference listed by two applications maps to the one added
// last. Blocked references also go into byRef, so they still resolve to their id.
void add(index& idx, leafClaims& leaves, const std::string& id, const entry& e) {
  for (const auto& alias : e.aliases) idx.byAlias[normalizeRef(alias)] = id;
  leaves.claim(leafKey(id), id);
  for (const auto& [backend, refs] : e.backends) {
    for (const auto& ref : refs) {
      idx.byRef[refKey(backend, normalizeRef(ref))] = id;
      leaves.claim(leafKey(ref), id);
    }
  }
  if (e.hidden) idx.hidden.insert(id);
  for (const auto& [backend, refs] : e.blocked) {
    for (const auto& ref : refs) {
      std::string key = refKey(backend, normalizeRef(ref));
      idx.byRef[key] = id;
      idx.blocked.insert(std::move(key));
      leaves.claim(leafKey(ref), id);
    }
  }
}

}  // namespace

// For example, ("nix", "jq") gives "3:nixjq".
std::string refKey(std::string_view backend, std::string_view name) {
  // The backend's length in front keeps every pair apart, whatever bytes the names hold.
  return fmt::format("{}:{}{}", backend.size(), backend, name);
}

std::string normalizeRef(std::string_view ref) {
  std::string s(platform::TrimSpace(ref));
  constexpr std::string_view kDesktop = ".desktop";
  if (s.size() >= kDesktop.size()) cutSuffix(s, kDesktop);
  return s;
}

std::string leafKey(std::string_view ref) {
  std::string s = platform::ToLower(normalizeRef(ref));
  const auto dot = s.rfind('.');
  // A trailing dot keeps the whole text, so "foo." stays "foo.".
  if (dot != std::string::npos && dot + 1 < s.size()) s = s.substr(dot + 1);
  // Each suffix is cut once and "-unwrapped" goes first: "Foo-bin-unwrapped" gives "foo", but
  // "foo-unwrapped-bin" gives "foo-unwrapped".
  cutSuffix(s, "-unwrapped");
  cutSuffix(s, "-bin");
  return s;
}

Result<index> parseArtifact(std::string_view bytes) {
  auto wrap = [](const platform::Error& err) {
    return Fail(platform::Wrap("parse mappings", err));
  };
  index idx;
  leafClaims leaves(idx.byLeaf);
  std::optional<platform::Error> app_error;
  auto doc = parseApps(
      bytes, {"schema", "generated"},
      [&](const std::string& id, const Doc& value) -> Status {
        entry e;
        if (auto st = decodeEntry(value, e); !st) return st;
        add(idx, leaves, id, e);
        return {};
      },
      app_error);
  // Errors come in a fixed order: syntax, then the types of "schema" and "generated", then the
  // schema value, then "apps" not being an object, and an entry's failure last. A missing "schema"
  // stays 0. The mismatch error is the only one without the "parse mappings" prefix.
  if (!doc) return wrap(doc.error());
  int64_t schema = 0;
  if (auto st = platform::Get(*doc, "schema", schema); !st) return wrap(st.error());
  if (auto st = platform::Get(*doc, "generated", idx.generated); !st) return wrap(st.error());
  if (schema != kSchema) {
    return Fail(platform::Errorf("mappings schema {}, want {}", schema, kSchema));
  }
  if (auto st = requireObjectMember(*doc, "apps"); !st) return wrap(st.error());
  if (app_error) return wrap(*app_error);
  return idx;
}

}  // namespace vendaro::vendaromap

// Searches, package details, the installed list and the update check.
#include <map>

#include "internal/adapter/nix/profiles.hpp"
#include "internal/desktop/desktop.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {

using platform::Context;
using platform::Fail;
using platform::Json;

namespace {

// Number of hits asked of the search service; the tests expect 50 in the request body.
constexpr int kSearchSize = 50;

// One entry of "nix search --json".
struct localHit {
  std::string pname, version, description;
};

// Walks the top-level object's members through ParseJsonItems and decodes pname, version and
// description of each entry into a hit, kept with its key in document order. A failing entry is
// reported through bad, which is checked only after the parse and the top-level type check have
// passed.
platform::Result<std::vector<std::pair<std::string, localHit>>> parseLocalSearch(
    std::string_view text) {
  std::vector<std::pair<std::string, localHit>> hits;
  std::optional<platform::Error> bad;
  auto j = platform::ParseJsonItems(
      text, kOutputBounds, {}, {},
      [&](const std::string& key, const Json& entry) -> platform::Status {
        if (!entry.is_object()) return Fail(platform::JsonTypeError(entry, key, "object"));
        localHit h;
        // Pairs each key with its member so one Get call decodes all three; the first failure ends
        // the entry.
        for (auto [k, member] : {std::pair{"pname", &h.pname},
                                 {"version", &h.version},
                                 {"description", &h.description}}) {
          if (auto st = platform::Get(entry, k, *member); !st) return st;
        }
        hits.emplace_back(key, std::move(h));
        return platform::Ok();
      },
      bad);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(platform::JsonTypeError(*j, "", "object"));
  if (bad) return Fail(*bad);
  return hits;
}

// The package of a local search entry: the key without its "legacyPackages.<system>."
// prefix as id, the id as name when "pname" is empty.
api::Package localPackage(const std::string& key, const localHit& h) {
  api::Package pkg;
  pkg.ID = stripLegacyPrefix(key);
  pkg.AppID = pkg.ID;
  pkg.Name = h.pname.empty() ? pkg.ID : h.pname;
  pkg.Version = h.version;
  pkg.Summary = h.description;
  pkg.Backend = kBackend;
  return pkg;
}

// "locked" of "nix flake metadata --json".
struct flakeLocked {
  std::string type, owner, repo, rev, url;
};

// revision is the top-level field. It is used only when locked has neither a github or gitlab type
// nor a url.
struct flakeMetadata {
  std::string revision;
  flakeLocked locked;
};

platform::Status FromJson(const Json& in, flakeLocked& v) {
  for (auto [key, member] : {std::pair{"type", &v.type},
                             {"owner", &v.owner},
                             {"repo", &v.repo},
                             {"rev", &v.rev},
                             {"url", &v.url}}) {
    if (auto st = platform::Get(in, key, *member); !st) return st;
  }
  return platform::Ok();
}

platform::Status FromJson(const Json& in, flakeMetadata& v) {
  if (auto st = platform::Get(in, "revision", v.revision); !st) return st;
  return platform::Get(in, "locked", v.locked);
}

// Decodes text that must hold a JSON object onto out.
template <class T>
platform::Status decodeObject(std::string_view text, T& out) {
  auto j = platform::ParseJson(text, kOutputBounds);
  if (!j) return Fail(j.error());
  // Arrays and scalars are rejected here, before DecodeValue reads fields from them.
  if (!j->is_object()) return Fail(platform::JsonTypeError(*j, "", "object"));
  return platform::DecodeValue(*j, "", out);
}

// Go's regexp.QuoteMeta: every metacharacter behind a backslash.
std::string quoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The two wrap prefixes let every caller tell a failed run ("nix profile list: ...") from
// unreadable output ("nix profile parse: ...").
platform::Result<std::vector<profileElement>> Adapter::listProfileElements(
    const Context& ctx) const {
  // A failing listing (nix before 2.9 has no "--json" here) is an error, never an empty
  // profile.
  auto out = capture(ctx, {"profile", "list", "--json"});
  if (!out) return Fail(platform::Wrap("nix profile list", out.error()));
  auto elements = parseProfileList(*out);
  if (!elements) return Fail(platform::Wrap("nix profile parse", elements.error()));
  return elements;
}

// A blank query returns no results without asking anything. The policy is copied once so both
// paths filter alike. Service hits are returned as they are, minus libraries unless developer
// packages are shown. Any service error is logged at debug level and answered by the local nix
// search instead.
platform::Result<std::vector<api::SearchResult>> Adapter::Search(const Context& ctx,
                                                                 const std::string& query) {
  if (platform::TrimSpace(query).empty()) return std::vector<api::SearchResult>();
  const api::NixPolicy policy = snapshot();
  auto hits = searchClient().Search(ctx, query, kSearchSize);
  if (hits) {
    if (policy.ShowDeveloperPackages) return hits;
    return applyLibraryFilter(std::move(*hits));
  }
  logDebug("nix search API failed, falling back to local", {{"error", hits.error()}});
  return searchLocal(ctx, query, policy);
}

platform::Result<std::vector<api::SearchResult>> Adapter::searchLocal(
    const Context& ctx, const std::string& query, const api::NixPolicy& policy) const {
  // A query that nix could read as an option goes behind "--".
  std::vector<std::string> args = {"search", "nixpkgs", query, "--json"};
  // For "-x" the arguments become: search nixpkgs --json -- -x.
  if (query.starts_with("-")) args = {"search", "nixpkgs", "--json", "--", query};
  // With "--json" nix prints "{}" when nothing matches; a failure is an error.
  auto out = capture(ctx, args);
  if (!out) return Fail(platform::Wrap("nix search", out.error()));
  auto hits = parseLocalSearch(*out);
  if (!hits) return Fail(platform::Wrap("nix search parse", hits.error()));
  std::vector<api::SearchResult> results;
  for (auto& [key, h] : *hits) {
    if (!policy.ShowDeveloperPackages && isLibraryAttr(key)) continue;
    api::SearchResult r;
    // Copies only the Package part into the result. Source is the one SearchResult field set here,
    // and enrichSearchResults runs only on local results.
    static_cast<api::Package&>(r) = localPackage(key, h);
    r.Source = "nixpkgs";
    results.push_back(std::move(r));
  }
  enrichSearchResults(ctx, results);
  return results;
}

// For the first element with the requested id, lays the installed state over a package from the
// service or cache. ID and AppID are always set; name and version only when the profile yields
// them. A failing profile listing leaves the package as it came, so the details still succeed.
void Adapter::overlayInstalled(const Context& ctx, api::Package& pkg, const std::string& id) const {
  auto elements = listProfileElements(ctx);
  if (!elements) return;
  for (const auto& e : *elements) {
    if (e.id != id) continue;
    pkg.ID = e.id;
    pkg.AppID = e.id;
    if (std::string name = displayName(e); !name.empty()) pkg.Name = name;
    if (std::string v = parseStorePathVersion(e.storePath, e.id); !v.empty()) pkg.Version = v;
    return;
  }
}

// Service and cache are asked for metaAttr(id), so "openssl.dev" and "openssl" share one entry,
// stored under the index name plus "#2". The cache holds the service package before the overlay,
// which is applied afresh on each call. A service that answers without a match goes to the local
// search without logging; only an error is logged.
platform::Result<api::Package> Adapter::GetDetails(const Context& ctx, const std::string& id) {
  const std::string attr = metaAttr(id);
  auto& search = searchClient();
  const std::string cache_index = search.Index() + "#2";
  if (esCache_) {
    if (auto cached = esCache_->Get(ctx, cache_index, attr)) {
      api::Package pkg = *cached;
      overlayInstalled(ctx, pkg, id);
      return pkg;
    }
  }
  auto hit = search.GetByAttr(ctx, attr);
  if (hit && *hit) {
    api::Package pkg = **hit;  // the package part of the hit
    if (esCache_) esCache_->Put(ctx, cache_index, attr, pkg);
    overlayInstalled(ctx, pkg, id);
    return pkg;
  }
  if (!hit) {
    logDebug("nix GetDetails API failed, falling back to local",
             {{"attr", id}, {"error", hit.error()}});
  }
  return detailsLocal(ctx, id);
}

platform::Result<api::Package> Adapter::detailsLocal(const Context& ctx,
                                                     const std::string& id) const {
  // The anchored, escaped pattern lets nix search match only the whole id.
  auto out = capture(ctx, {"search", "nixpkgs", "^" + quoteMeta(id) + "$", "--json"});
  if (!out) return Fail(platform::Wrap("nix search exact", out.error()));
  auto hits = parseLocalSearch(*out);
  if (!hits) return Fail(platform::Wrap("nix search parse", hits.error()));
  // Wrapped around ErrPackageNotFound so platform::Is still finds it, with the message "package
  // not found: <id>".
  if (hits->empty()) {
    return Fail(platform::WrapText(api::ErrPackageNotFound().What() + ": " + id,
                                   api::ErrPackageNotFound()));
  }
  const auto& [key, h] = hits->front();
  api::Package pkg = localPackage(key, h);
  pkg.Description = h.description;
  // Metadata is applied only for an installed element with the same id, asked with that element's
  // url. A failing profile listing skips this step and keeps the search result.
  if (auto elements = listProfileElements(ctx); elements && meta_) {
    for (const auto& e : *elements) {
      if (e.id != pkg.ID) continue;
      applyMeta(&pkg, meta_->Get(ctx, e.url, pkg.ID));
      break;
    }
  }
  return pkg;
}

// A listing error is returned as it is, since it is already wrapped. Developer packages are
// dropped by id unless the policy shows them. The version comes from the store path, and the
// desktop ids come from each store path's share/applications.
platform::Result<std::vector<api::InstalledPackage>> Adapter::ListInstalled(const Context& ctx) {
  auto elements = listProfileElements(ctx);
  if (!elements) return Fail(elements.error());
  const api::NixPolicy policy = snapshot();
  std::vector<api::InstalledPackage> out;
  for (const auto& e : *elements) {
    if (!policy.ShowDeveloperPackages && isDevPackage(e.id)) continue;
    api::InstalledPackage p;
    p.ID = e.id;
    p.AppID = e.id;
    p.Name = displayName(e);
    p.Version = parseStorePathVersion(e.storePath, e.id);
    p.Backend = kBackend;
    p.DesktopIDs = desktop::IDsIn(applicationDirs(e));
    p.Scope = scope_;
    if (meta_) applyMeta(&p, meta_->Get(ctx, e.url, e.id));
    out.push_back(std::move(p));
  }
  return out;
}

// A reference that nix could read as an option is rejected before anything runs, and refresh adds
// "--refresh". The result is rebuilt as "github:owner/repo/rev" or "gitlab:owner/repo/rev" for
// those types, else it is the locked url, else the top-level revision. For example, type "path"
// with no url and revision "rev2" gives "rev2".
platform::Result<std::string> Adapter::flakeLockedURL(const Context& ctx, const std::string& ref,
                                                      bool refresh) const {
  // References come from the profile; one that nix could read as an option is not asked for.
  if (auto st = checkArg("flake reference", ref); !st) {
    return Fail(platform::WrapText(fmt::format("nix flake metadata {}: {}", ref, st.error().What()),
                                   st.error()));
  }
  std::vector<std::string> args = {"flake", "metadata", ref, "--json"};
  if (refresh) args.push_back("--refresh");
  auto out = capture(ctx, args);
  if (!out)
    return Fail(platform::WrapText(
        fmt::format("nix flake metadata {}: {}", ref, out.error().What()), out.error()));
  flakeMetadata meta;
  if (auto st = decodeObject(*out, meta); !st) {
    return Fail(platform::Wrap("nix flake metadata parse", st.error()));
  }
  const auto& [type, owner, repo, rev, url] = meta.locked;
  if (type == "github") return fmt::format("github:{}/{}/{}", owner, repo, rev);
  if (type == "gitlab") return fmt::format("gitlab:{}/{}/{}", owner, repo, rev);
  if (!url.empty()) return url;
  return meta.revision;
}

// Groups elements by originalURL in first-seen order, skipping those without one, so each flake is
// asked once with refresh. A group whose metadata fails is logged as a warning and skipped, and so
// is one whose newest revision is empty. An element is reported when its own revision is known and
// differs: "github:NixOS/nixpkgs/old?narHash=x" against a newest "new" gives an update.
platform::Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const Context& ctx) {
  auto elements = listProfileElements(ctx);
  if (!elements) return Fail(elements.error());
  std::vector<std::pair<std::string, std::vector<const profileElement*>>> groups;
  for (const auto& e : *elements) {
    if (e.originalURL.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == e.originalURL; });
    if (it == groups.end()) {
      groups.push_back({e.originalURL, {}});
      it = groups.end() - 1;
    }
    // Pointers into *elements stay valid because the vector is not changed while groups is in use.
    it->second.push_back(&e);
  }
  std::vector<api::UpdateInfo> updates;
  for (const auto& [ref, members] : groups) {
    auto locked = flakeLockedURL(ctx, ref, /*refresh=*/true);
    if (!locked) {
      logWarn("nix update check failed",
              {{"backend", kBackend}, {"flake", ref}, {"error", locked.error()}});
      continue;
    }
    const std::string newest = extractRev(*locked);
    if (newest.empty()) continue;
    for (const auto* e : members) {
      const std::string rev = extractRev(e->url);
      if (rev.empty() || rev == newest) continue;
      api::UpdateInfo u;
      u.PackageID = e->id;
      u.Name = displayName(*e);
      u.Backend = kBackend;
      u.Scope = scope_;
      u.CurrentVersion = parseStorePathVersion(e->storePath, e->id);
      updates.push_back(std::move(u));
    }
  }
  return updates;
}

}  // namespace vendaro::nix

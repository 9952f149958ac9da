// Evaluating package metadata in a locked flake, the refresh for installed packages and the
// enrichment of local search hits.
#include <sys/utsname.h>

#include <set>

#include "internal/adapter/nix/nix.hpp"
#include "internal/adapter/nix/profiles.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Context;
using platform::Fail;

namespace {

// Only this many hits from the front of the result list are enriched; later hits keep whatever
// metadata they came with, and one search runs at most one evaluation for the misses.
constexpr std::size_t kEnrichLimit = 50;

// The processor part of the Nix system name.
std::string machineCPU() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // On other processors the kernel's machine name is used; if uname fails the system becomes
  // "unknown-linux", under which the flake offers no packages, so every name evaluates to null.
  struct utsname u {};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
#endif
}

}  // namespace

// Wraps text in a Nix double-quoted string read literally: backslash, quote and newline are
// escaped, and "${" becomes "\${" so no interpolation can start, while a lone "$", as in "a$b
// {c}", is kept as is.
std::string nixQuote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      out += "\\${";
      // The brace was already written with the escape, so it is skipped here.
      ++i;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The expression loads the flake, merges legacyPackages and packages for this machine's Linux
// system (packages wins on a shared name through //), and maps every asked name to null when
// absent or to its meta fields: the first homepage of a list, licenses as short or full names
// joined with ", ", maintainers by name or email, empty names dropped.
std::string buildMetaExpr(std::string_view flake, const std::vector<std::string>& attrs) {
  std::string names;
  // Each name is quoted and preceded by a space, giving the list body, e.g. ` "hello" "rich"`.
  for (const auto& a : attrs) names += " " + nixQuote(a);
  return "let\n"
         "  flake = builtins.getFlake " +
         nixQuote(flake) +
         ";\n"
         "  sys = " +
         nixQuote(machineCPU() + "-linux") +
         ";\n"
         "  pkgs = (flake.legacyPackages.${sys} or { }) // (flake.packages.${sys} or { });\n"
         "  meta = name:\n"
         "    let p = pkgs.${name} or null; m = if p == null then { } else p.meta or { }; in\n"
         "    if p == null then null else {\n"
         "      description = m.description or null;\n"
         "      longDescription = m.longDescription or null;\n"
         "      homepage = if !(m ? homepage) then null\n"
         "        else if builtins.isList m.homepage then builtins.head m.homepage\n"
         "        else m.homepage;\n"
         "      license = if !(m ? license) then null\n"
         "        else if builtins.isList m.license then builtins.concatStringsSep \", \"\n"
         "          (builtins.filter (n: n != \"\") (map licName m.license))\n"
         "        else licName m.license;\n"
         "      maintainers = if !(m ? maintainers) then [ ]\n"
         "        else builtins.filter (n: n != \"\") (map maintName m.maintainers);\n"
         "    };\n"
         "  licName = l: l.shortName or l.fullName or \"\";\n"
         "  maintName = x: x.name or x.email or \"\";\n"
         "in\n"
         "builtins.listToAttrs (map (n: { name = n; value = meta n; }) [" +
         names + " ])\n";
}

// One nix eval covers every name; the map holds only names the flake has, so an absent key means
// the package is unknown there.
platform::Result<std::map<std::string, nixMeta>> Adapter::evalFlakeMeta(
    const Context& ctx, const std::string& flake, const std::vector<std::string>& attrs) const {
  std::map<std::string, nixMeta> metas;
  // No names: no process runs and the empty map is returned.
  if (attrs.empty()) return metas;
  auto out = capture(ctx, {"eval", "--json", "--expr", buildMetaExpr(flake, attrs)});
  if (!out) return Fail(platform::Wrap("nix eval meta", out.error()));
  // kOutputBounds limits the document's size and number of items, so an oversized answer is
  // refused before the tree is built.
  auto j = platform::ParseJson(*out, kOutputBounds);
  // A document that is not an object, e.g. "[]", becomes a type error under the same parse
  // message.
  if (j && !j->is_object()) j = Fail(platform::JsonTypeError(*j, "", "object"));
  if (!j) return Fail(platform::Wrap("nix eval meta parse", j.error()));
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.value().is_null()) continue;
    nixMeta m;
    // One undecodable entry fails the whole batch; entries decoded before it are discarded.
    if (auto st = platform::DecodeValue(it.value(), it.key(), m); !st) {
      return Fail(platform::Wrap("nix eval meta parse", st.error()));
    }
    metas[it.key()] = std::move(m);
  }
  return metas;
}

// Installed elements are grouped by locked URL so each flake is evaluated once; a failing flake is
// logged and skipped, the rest still run, and only the first error of all is returned after
// pruning.
platform::Status Adapter::refreshMeta(const Context& ctx) const {
  if (!meta_) return platform::Ok();
  auto elements = listProfileElements(ctx);
  if (!elements) return Fail(elements.error());
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& e : *elements) {
    // Elements without a locked URL or id cannot be evaluated and are skipped.
    if (e.url.empty() || e.id.empty()) continue;
    groups[e.url].push_back(e.id);
  }
  std::optional<platform::Error> first;
  for (const auto& [flake, ids] : groups) {
    auto metas = evalFlakeMeta(ctx, flake, ids);
    if (!metas) {
      logDebug("nix meta eval failed", {{"flake", flake}, {"error", metas.error()}});
      if (!first) first = metas.error();
      continue;
    }
    if (auto st = meta_->PutBatch(ctx, flake, *metas); !st && !first) first = st.error();
  }
  // Rows are read under the locks of the installed elements and, for search hits, under the
  // lock of nixpkgs; those of any other lock are never read again. Without the lock of nixpkgs
  // nothing is known to be unused.
  if (auto nixpkgs = flakeLockedURL(ctx, kNixpkgsFlake, /*refresh=*/false);
      nixpkgs && !nixpkgs->empty()) {
    // Every grouped flake is kept, including those whose evaluation just failed, so rows of
    // still-installed flakes survive.
    std::set<std::string> keep = {*nixpkgs};
    for (const auto& [flake, ids] : groups) keep.insert(flake);
    if (auto st = meta_->Prune(ctx, keep); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return platform::Ok();
}

// Best effort: cached metadata is applied, the misses are evaluated in one batch, cached and
// applied, and every failure is only logged, leaving the hits as they were.
void Adapter::enrichSearchResults(const Context& ctx,
                                  std::vector<api::SearchResult>& results) const {
  if (results.empty() || !meta_) return;
  auto key = flakeLockedURL(ctx, kNixpkgsFlake, /*refresh=*/false);
  if (!key || key->empty()) return;

  struct slot {
    std::size_t pos;
    std::string id;
  };
  std::vector<slot> missed;
  // E.g. 70 hits give 50 looked up; fewer hits are all looked up.
  const std::size_t n = std::min(results.size(), kEnrichLimit);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto m = meta_->Get(ctx, *key, results[i].ID)) {
      applyMeta(&results[i], m);
    } else {
      // The position is kept so evaluated metadata can be applied to the right hit afterwards.
      missed.push_back({i, results[i].ID});
    }
  }
  if (missed.empty()) return;

  std::vector<std::string> ids;
  for (const auto& s : missed) ids.push_back(s.id);
  auto metas = evalFlakeMeta(ctx, *key, ids);
  if (!metas) {
    logDebug("nix search enrich eval failed", {{"error", metas.error()}});
    return;
  }
  // A failed cache write is logged, but the evaluated metadata is still applied below.
  if (auto st = meta_->PutBatch(ctx, *key, *metas); !st) {
    logDebug("nix search enrich cache write failed", {{"error", st.error()}});
  }
  for (const auto& s : missed) {
    // Names the flake lacks have no entry, so those hits stay unchanged.
    if (auto it = metas->find(s.id); it != metas->end()) applyMeta(&results[s.pos], it->second);
  }
}

}  // namespace vendaro::nix

/*
 * Runs the brew adapter's read-only queries: search, package details, updates, installed packages
 * and taps. Each query first checks available(), then runs brew through read with "--" ahead of
 * any user text, and reads the output either as trimmed lines through nonEmptyLines or as JSON
 * bounded by kOutputBounds. The results become api records stamped with kBackend and, where the
 * record has a scope, scope_. Search runs the formula and cask searches on two threads, joins
 * both, then names up to kEnrichLimit cask hits with a single "brew info" call. Search, outdated
 * and list treat a failure exit of brew as an empty answer, but only while ctx has not ended.
 */
#include <exception>
#include <map>
#include <thread>

#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/brew/entries.hpp"
#include "internal/adapter/brew/info_json.hpp"
#include "internal/adapter/brew/tree.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::brew {

namespace process = platform::process;
using platform::Fail;

namespace {

// Cask hits named from "info" at the most, per search.
constexpr std::size_t kEnrichLimit = 50;

// The command ran and ended with a failure status of its own (or was ended by a signal):
// brew's way of saying there is nothing to list. One that was killed because ctx ended did
// not answer at all.
bool failedStatus(const platform::Context& ctx, const platform::Error& err) {
  // Any other error, such as one where brew could not be started at all, is not an ExitStatus and
  // so stays a failure.
  return platform::As<process::ExitStatus>(err) != nullptr && !ctx.Err();
}

// The trimmed, non-empty lines of a command's output, one entry each. An output of more
// entries than a JSON answer may hold fails: every line becomes a record of its own, many
// times the size of the line.
platform::Result<std::vector<std::string>> nonEmptyLines(std::string_view out) {
  // Lines are read until the output runs out, so a last line without a newline still counts; for
  // example, "a\n\n b \n" gives {"a", "b"}.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view t = platform::TrimSpace(out.substr(start, end - start));
    // When end is out.size() this moves start past the end, which stops the loop.
    start = end + 1;
    if (t.empty()) continue;
    // The bound is checked before each append, so exactly max_items lines pass and the next
    // non-empty line fails; blank lines never count toward it.
    if (lines.size() == kOutputBounds.max_items) {
      return Fail(platform::Errorf("more than {} lines", kOutputBounds.max_items));
    }
    lines.emplace_back(t);
  }
  return lines;
}

// Runs one search task's body; an exception becomes its error.
template <class F>
platform::Result<std::vector<std::string>> guarded(F&& body) {
  // Search calls this inside its threads: an exception escaping a std::jthread body would call
  // std::terminate, so it is turned into a Result here.
  try {
    return body();
  } catch (const std::exception& e) {
    return Fail(platform::Errorf("brew search: {}", e.what()));
  }
}

// The token fills ID, AppID and Name alike; enrichCasks may later replace Name and Summary.
api::SearchResult hit(const std::string& token, const char* source) {
  api::SearchResult r;
  r.ID = token;
  r.AppID = token;
  r.Name = token;
  r.Backend = kBackend;
  r.Source = source;
  return r;
}

}  // namespace

platform::Result<std::vector<std::string>> Adapter::searchType(const platform::Context& ctx,
                                                               const char* kind,
                                                               const std::string& text) const {
  // The text is passed as it was given, untrimmed, and "--" keeps a leading '-' from being read as
  // an option.
  auto out = read(ctx, {"search", kind, "--", text});
  if (!out) {
    // brew exits with a failure status when nothing matches; that becomes an empty list.
    if (failedStatus(ctx, out.error())) return std::vector<std::string>{};
    // The message names the kind, e.g. "brew search --formula: ...", and the underlying error
    // stays attached.
    return Fail(
        platform::WrapText(fmt::format("brew search {}: {}", kind, out.error()), out.error()));
  }
  auto lines = nonEmptyLines(*out);
  if (!lines) {
    return Fail(
        platform::WrapText(fmt::format("brew search {}: {}", kind, lines.error()), lines.error()));
  }
  return lines;
}

platform::Result<std::vector<api::SearchResult>> Adapter::Search(const platform::Context& ctx,
                                                                 const std::string& query) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  // A blank query returns no hits without running brew; a query that is not blank goes on
  // untrimmed.
  if (platform::TrimSpace(query).empty()) return std::vector<api::SearchResult>{};
  if (auto st = checkArg("search text", query); !st) return Fail(st.error());

  // Both start as empty lists; each thread overwrites its own one.
  platform::Result<std::vector<std::string>> formulae = std::vector<std::string>{};
  platform::Result<std::vector<std::string>> casks = std::vector<std::string>{};
  {
    std::jthread formula_task(
        [&] { formulae = guarded([&] { return searchType(ctx, "--formula", query); }); });
    std::jthread cask_task(
        [&] { casks = guarded([&] { return searchType(ctx, "--cask", query); }); });
  }
  // If both searches fail, the formula error is the one returned.
  if (!formulae) return Fail(formulae.error());
  if (!casks) return Fail(casks.error());

  std::vector<api::SearchResult> results;
  results.reserve(formulae->size() + casks->size());
  // Formula hits come first, then cask hits, each in brew's order; duplicates are kept.
  for (const auto& token : *formulae) results.push_back(hit(token, "homebrew-core"));
  for (const auto& token : *casks) results.push_back(hit(token, "homebrew-cask"));
  // Enrichment never fails the search: on any problem the cask hits keep their tokens as names.
  enrichCasks(ctx, results);
  return results;
}

void Adapter::enrichCasks(const platform::Context& ctx,
                          std::vector<api::SearchResult>& results) const {
  // Maps each cask token to the index of its last hit; a token already present follows later
  // repeats even after the limit is reached. New tokens are admitted only while fewer than
  // kEnrichLimit are held, and tokens rejected by checkPackageName are skipped.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].Source != "homebrew-cask" || !checkPackageName(results[i].ID)) continue;
    auto it = position.find(results[i].ID);
    if (it != position.end()) {
      it->second = i;
    } else if (position.size() < kEnrichLimit) {
      position.emplace(results[i].ID, i);
    }
  }
  if (position.empty()) return;

  std::vector<std::string> args = {"info", "--json=v2", "--"};
  // std::map iterates in key order, so tokens reach brew sorted, not in hit order.
  for (const auto& [token, at] : position) args.push_back(token);
  auto out = read(ctx, std::move(args));
  // A failed info run leaves the hits as they are, without a log entry.
  if (!out) return;
  caskInfoDoc doc;
  if (auto st = platform::DecodeJson(*out, doc, kOutputBounds); !st) {
    platform::Logger::Default()->Warn("brew info not decoded",
                                      {{"backend", kBackend}, {"error", st.error()}});
    return;
  }
  // Casks that are not among the requested tokens are skipped.
  for (const auto& cask : doc.casks) {
    auto it = position.find(cask.token);
    if (it == position.end()) continue;
    api::SearchResult& r = results[it->second];
    // Only a non-empty first name replaces the token, but Summary always takes desc, even when
    // desc is empty.
    if (!cask.name.empty() && !cask.name.front().empty()) r.Name = cask.name.front();
    r.Summary = cask.desc;
  }
}

platform::Result<api::Package> Adapter::GetDetails(const platform::Context& ctx,
                                                   const std::string& package_id) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  // The id is checked before it is passed to brew as an argument.
  if (auto st = checkPackageName(package_id); !st) return Fail(st.error());
  auto out = read(ctx, {"info", "--json=v2", "--", package_id});
  if (!out) return Fail(platform::Wrap("brew info", out.error()));
  infoDoc doc;
  if (auto st = platform::DecodeJson(*out, doc, kOutputBounds); !st) {
    return Fail(platform::Wrap("brew info parse", st.error()));
  }

  api::Package pkg;
  pkg.Backend = kBackend;
  // When brew reports both a formula and a cask, the formula wins.
  if (!doc.formulae.empty()) {
    const formulaInfo& f = doc.formulae.front();
    pkg.ID = f.name;
    pkg.AppID = f.name;
    pkg.Name = f.name;
    pkg.Summary = f.desc;
    pkg.Version = f.versions.stable;
    pkg.Homepage = f.homepage;
    pkg.License = f.license;
    return pkg;
  }
  if (!doc.casks.empty()) {
    const caskInfo& c = doc.casks.front();
    pkg.ID = c.token;
    pkg.AppID = c.token;
    // An empty name list falls back to the token; a list whose first name is empty gives an empty
    // Name, unlike enrichCasks.
    pkg.Name = c.name.empty() ? c.token : c.name.front();
    pkg.Summary = c.desc;
    pkg.Version = c.version;
    pkg.Homepage = c.homepage;
    return pkg;
  }
  // The message reads e.g. "package not found: none", and the error still matches
  // ErrPackageNotFound.
  return Fail(platform::WrapText(fmt::format("{}: {}", api::ErrPackageNotFound(), package_id),
                                 api::ErrPackageNotFound()));
}

platform::Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const platform::Context& ctx) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  auto out = read(ctx, {"outdated", "--json=v2"});
  if (!out) {
    if (failedStatus(ctx, out.error())) return std::vector<api::UpdateInfo>{};
    return Fail(platform::Wrap("brew outdated", out.error()));
  }
  outdatedDoc doc;
  if (auto st = platform::DecodeJson(*out, doc, kOutputBounds); !st) {
    return Fail(platform::Wrap("brew outdated parse", st.error()));
  }
  // Only the formulae of the document become updates.
  std::vector<api::UpdateInfo> updates;
  updates.reserve(doc.formulae.size());
  for (const auto& f : doc.formulae) {
    api::UpdateInfo u;
    u.PackageID = f.name;
    u.Name = f.name;
    u.Backend = kBackend;
    u.Scope = scope_;
    // The first installed version is taken as current; an empty list leaves CurrentVersion empty.
    if (!f.installed_versions.empty()) u.CurrentVersion = f.installed_versions.front();
    u.NewVersion = f.current_version;
    updates.push_back(std::move(u));
  }
  return updates;
}

platform::Result<std::vector<api::InstalledPackage>> Adapter::ListInstalled(
    const platform::Context& ctx) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  auto out = read(ctx, {"list", "--versions"});
  if (!out) {
    if (failedStatus(ctx, out.error())) return std::vector<api::InstalledPackage>{};
    return Fail(platform::Wrap("brew list", out.error()));
  }
  auto lines = nonEmptyLines(*out);
  if (!lines) return Fail(platform::Wrap("brew list", lines.error()));
  // The Cellar is opened once; a missing one (or a link) leaves every package without
  // desktop entries.
  platform::fs::UniqueFd prefix, cellar;
  if (openPrefix(layout_, prefix))
    (void)openDirAt(prefix.Get(), "Cellar", layout_.Cellar(), cellar);
  // Every desktop entry name becomes an item of the answer, like every line.
  std::size_t ids_left = kOutputBounds.max_items;
  std::vector<api::InstalledPackage> pkgs;
  for (const auto& line : *lines) {
    auto words = platform::Fields(line);
    api::InstalledPackage p;
    // Lines are trimmed and non-empty, so words has at least one field; the first is the name.
    p.ID = words[0];
    p.AppID = words[0];
    p.Name = words[0];
    // Only the first listed version is used, so "wget 1.24 1.21" looks only in version 1.24.
    if (words.size() > 1) p.Version = words[1];
    p.Backend = kBackend;
    p.Scope = scope_;
    // Names and versions come from brew's output; only plain path components are looked up.
    if (cellar.Valid() && platform::SafePathComponent(p.Name) &&
        (p.Version.empty() || platform::SafePathComponent(p.Version))) {
      auto ids = formulaDesktopIDs(cellar.Get(), p.Name, p.Version, ids_left);
      if (!ids) {
        return Fail(platform::WrapText(
            fmt::format("brew list: more than {} desktop entries", kOutputBounds.max_items),
            ids.error()));
      }
      ids_left -= ids->size();
      p.DesktopIDs = std::move(*ids);
    }
    pkgs.push_back(std::move(p));
  }
  return pkgs;
}

platform::Result<std::vector<api::Repository>> Adapter::ListRepositories(
    const platform::Context& ctx) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  // Unlike list and outdated, any failure of "brew tap" fails the call, a failure exit included.
  auto out = read(ctx, {"tap"});
  if (!out) return Fail(platform::Wrap("brew tap", out.error()));
  auto lines = nonEmptyLines(*out);
  if (!lines) return Fail(platform::Wrap("brew tap", lines.error()));
  std::vector<api::Repository> repos;
  for (auto& line : *lines) {
    api::Repository r;
    r.ID = line;
    r.Name = line;
    r.Backend = kBackend;
    r.Scope = scope_;
    // Every tap is reported as enabled, and its URL is left empty.
    r.Enabled = true;
    repos.push_back(std::move(r));
  }
  return repos;
}

}  // namespace vendaro::brew

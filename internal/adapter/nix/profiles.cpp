/*
 * Reads Nix profile state: it parses the JSON element list into profileElement records, takes
 * names and versions from store path base names, sorts attribute paths into development outputs
 * and library package sets, and lists the profile links of a scope. parseProfileList sets each
 * element's id from its attribute path with the package-set prefix removed, and the name, version
 * and filter helpers work on those ids and store paths. ProfileRoots gets the scope's directories
 * from WatchDirs, then calls profilesIn on each and appends each directory's sorted links in turn.
 */
#include "internal/adapter/nix/profiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Fail;

namespace {

constexpr char kProfilesDir[] = "/nix/var/nix/profiles";

// kDevOutputs is this list without "out" and "bin", so those two outputs alone never mark a
// package as development.
constexpr std::array<std::string_view, 10> kOutputNames = {
    "out", "dev", "lib", "bin", "man", "doc", "devdoc", "info", "debug", "static"};
constexpr std::array<std::string_view, 8> kDevOutputs = {"dev",    "lib",  "man",   "doc",
                                                         "devdoc", "info", "debug", "static"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text after the last ".", or the whole text.
std::string_view lastSegment(std::string_view s) {
  const auto dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

// The name part of a store path's base name ("<32 hash chars>-<name>"), or nothing.
std::optional<std::string> storeNamePart(std::string_view path) {
  const std::string base = platform::fs::Base(path);
  // A valid base name has at least 34 characters: 32 hash characters, a '-' at index 32, and at
  // least one name character from index 33. For example, "<32 chars>-hello-2.12" gives
  // "hello-2.12".
  if (base.size() < 34 || base[32] != '-') return std::nullopt;
  return base.substr(33);
}

platform::Result<std::string> stateDir() {
  return platform::fs::UserBaseDir("XDG_STATE_HOME", ".local/state");
}

platform::Result<std::string> loginName() {
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit; a 16384-byte buffer is used in that case.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // A failed lookup, a missing entry (found is null) and an empty login name all give the same
  // unknown-userid error.
  if (err != 0 || found == nullptr || pw.pw_name == nullptr || *pw.pw_name == '\0') {
    return Fail(platform::Errorf("user: unknown userid {}", uid));
  }
  return std::string(pw.pw_name);
}

std::string perUserDir(const std::string& login) {
  return platform::fs::Join(platform::fs::Join(kProfilesDir, "per-user"), login);
}

}  // namespace

bool isOutputName(std::string_view name) {
  return std::find(kOutputNames.begin(), kOutputNames.end(), name) != kOutputNames.end();
}

bool isDevOutput(std::string_view name) {
  return std::find(kDevOutputs.begin(), kDevOutputs.end(), name) != kDevOutputs.end();
}

std::string parseStorePathName(std::string_view path) {
  const auto part = storeNamePart(path);
  if (!part) return "";
  // The name ends before the first '-' that is followed by a digit. "hello-2.12" gives "hello",
  // and "python3-3.11" gives "python3", because the digit 3 in "python3" has no '-' before it.
  // Without such a dash, the whole part is the name.
  for (std::size_t i = 0; i + 1 < part->size(); ++i) {
    if ((*part)[i] == '-' && isDigit((*part)[i + 1])) return std::string(part->substr(0, i));
  }
  return std::string(*part);
}

std::string parseStorePathVersion(std::string_view path, std::string_view id) {
  if (path.empty()) return "";
  const auto part = storeNamePart(path);
  if (!part) return "";
  // When the name part starts with id followed by '-', the rest is the version, so an id with
  // digits after a dash still splits correctly: id "foo-2" on "foo-2-1.0" gives "1.0". Otherwise
  // the version starts at the first digit that follows a '-', and it is empty when there is none.
  if (!id.empty() && part->size() > id.size() && part->starts_with(id) &&
      (*part)[id.size()] == '-') {
    return std::string(part->substr(id.size() + 1));
  }
  for (std::size_t i = 1; i < part->size(); ++i) {
    if (isDigit((*part)[i]) && (*part)[i - 1] == '-') return std::string(part->substr(i));
  }
  return "";
}

std::string displayName(const profileElement& e) {
  const auto dot = e.id.rfind('.');
  // "openssl.dev" shows as "openssl (dev)". Otherwise the store path name is used, and the element
  // name when that is empty.
  if (dot != std::string::npos && isOutputName(std::string_view(e.id).substr(dot + 1))) {
    return e.id.substr(0, dot) + " (" + e.id.substr(dot + 1) + ")";
  }
  if (std::string name = parseStorePathName(e.storePath); !name.empty()) return name;
  return e.name;
}

std::string extractRev(std::string_view text) {
  const auto q = text.find('?');
  // The query part is dropped before the last path segment is taken; text with no '/' gives an
  // empty revision.
  if (q != std::string_view::npos) text = text.substr(0, q);
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(text.substr(slash + 1));
}

std::string stripLegacyPrefix(std::string_view attr) {
  // The prefix and the system segment after it are removed: "legacyPackages.x86_64-linux.hello"
  // gives "hello". With no further dot, the rest itself is returned. Only the first matching
  // prefix is applied.
  for (std::string_view prefix : {"legacyPackages.", "packages."}) {
    if (!attr.starts_with(prefix)) continue;
    const std::string_view rest = attr.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::string(rest);
    return std::string(rest.substr(dot + 1));
  }
  return std::string(attr);
}

std::string metaAttr(std::string_view id) {
  const auto dot = id.rfind('.');
  if (dot != std::string_view::npos && isOutputName(id.substr(dot + 1))) {
    return std::string(id.substr(0, dot));
  }
  return std::string(id);
}

bool isLibraryAttr(std::string_view attr) {
  // This strips only the "legacyPackages." prefix and its system segment, not "packages.". Then
  // "python3Packages.requests" is a library, and a single-segment attr such as "hello" never is.
  if (attr.starts_with("legacyPackages.")) {
    attr.remove_prefix(std::string_view("legacyPackages.").size());
    if (const auto dot = attr.find('.'); dot != std::string_view::npos) {
      attr.remove_prefix(dot + 1);
    }
  }
  const auto dot = attr.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = attr.substr(0, dot);
  return first.ends_with("Packages") || first == "darwin" || first == "vimPlugins" ||
         first == "gnomeExtensions";
}

bool isDevPackage(std::string_view id) {
  // The dot check keeps a bare id such as "dev" from counting as a development output.
  if (id.find('.') != std::string_view::npos && isDevOutput(lastSegment(id))) return true;
  return isLibraryAttr(id);
}

std::vector<api::SearchResult> applyLibraryFilter(std::vector<api::SearchResult> results) {
  std::erase_if(results, [](const api::SearchResult& r) { return isLibraryAttr(r.ID); });
  return results;
}

std::vector<std::string> applicationDirs(const profileElement& e) {
  std::vector<std::string> dirs;
  for (const auto& p : e.storePaths) dirs.push_back(platform::fs::Join(p, "share/applications"));
  return dirs;
}

platform::Result<std::vector<profileElement>> parseProfileList(std::string_view text) {
  auto j = platform::ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(platform::JsonTypeError(*j, "", "object"));
  std::vector<profileElement> out;
  const auto elements = j->find("elements");
  // An absent or null "elements" gives an empty list. A non-object top level or a non-object
  // element fails the whole parse.
  if (elements == j->end() || elements->is_null()) return out;
  if (!elements->is_object()) {
    return Fail(platform::JsonTypeError(*elements, "elements", "object"));
  }
  for (auto it = elements->begin(); it != elements->end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) return Fail(platform::JsonTypeError(v, "elements", "object"));
    profileElement e;
    e.name = it.key();
    std::string attr_path;
    // Each string key is read through platform::Get into the field its pointer names, and the
    // first failure ends the parse.
    for (auto [key, member] :
         {std::pair{"originalUrl", &e.originalURL}, {"url", &e.url}, {"attrPath", &attr_path}}) {
      if (auto st = platform::Get(v, key, *member); !st) return Fail(st.error());
    }
    if (auto st = platform::Get(v, "storePaths", e.storePaths); !st) return Fail(st.error());
    // The attribute path, unstripped, is kept in attrPath, and storePath is the first entry of
    // storePaths when there is one.
    e.id = attr_path.empty() ? e.name : stripLegacyPrefix(attr_path);
    e.attrPath = std::move(attr_path);
    if (!e.storePaths.empty()) e.storePath = e.storePaths.front();
    out.push_back(std::move(e));
  }
  return out;
}

platform::Result<std::vector<std::string>> profilesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return Fail(platform::SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir leaves errno as it was at the end of the listing, so a failed lstat of an
    // entry nix renamed away in the meantime must not read as a failed listing.
    errno = 0;
    const dirent* ent = readdir(d);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string name = ent->d_name;
    // "." and "..", and names ending in "-link", are skipped. Only entries that are themselves
    // symbolic links, checked without following them, are kept.
    if (name == "." || name == ".." || name.ends_with("-link")) continue;
    struct stat st {};
    // An entry that is gone by the time fstatat runs is skipped rather than failing the listing.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  // The directory is closed before a read error is returned, so the handle is released on both
  // paths.
  if (err != 0) return Fail(platform::SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(platform::fs::Join(dir, n));
  return out;
}

platform::Result<std::vector<std::string>> WatchDirs(const api::Scope& scope) {
  // Any scope other than system gets the state-home profiles directory first, then the per-user
  // directory for the login name. A failure in either lookup is returned.
  if (scope == api::kScopeSystem) return std::vector<std::string>{kProfilesDir};
  auto state = stateDir();
  if (!state) return Fail(state.error());
  auto login = loginName();
  if (!login) return Fail(login.error());
  return std::vector<std::string>{platform::fs::Join(*state, "nix/profiles"), perUserDir(*login)};
}

platform::Result<std::vector<std::string>> ProfileRoots(const api::Scope& scope) {
  auto dirs = WatchDirs(scope);
  if (!dirs) return Fail(dirs.error());
  std::vector<std::string> out;
  for (const auto& dir : *dirs) {
    auto links = profilesIn(dir);
    // An unreadable directory fails the whole result, while a missing one adds nothing through
    // profilesIn.
    if (!links) return Fail(links.error());
    out.insert(out.end(), links->begin(), links->end());
  }
  return out;
}

}  // namespace vendaro::nix

#include "internal/adapter/xdg/publisher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>

#include "internal/adapter/xdg/icons.hpp"
#include "internal/adapter/xdg/roots.hpp"
#include "internal/adapter/xdg/walk.hpp"
#include "internal/desktop/desktop.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::xdg {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

constexpr std::string_view kSuffix = ".desktop";
// Entry files are found in the application directory and two levels of directories below.
constexpr int kEntryDepth = 2;

bool isEntryName(std::string_view name) { return name.ends_with(kSuffix); }

size_t slashes(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// An id from a backend's files becomes a file name of the applications directory: hidden
// names and control characters are refused.
bool safeID(std::string_view id) { return !id.empty() && id.front() != '.' && !hasControl(id); }

// The name of a temporary file of writeEntry: ".xdg-" and six random characters.
bool isTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".xdg-";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

desktop::RewriteOptions rewriteOptions(const Source& src, std::string suffix) {
  desktop::RewriteOptions opts;
  opts.FindProgram = [bin = src.BinDir](const std::string& name) { return binIn(bin, name); };
  opts.Backend = src.Backend;
  opts.NameSuffix = std::move(suffix);
  return opts;
}

const Error& errNotRegular() {
  static const Error err("not a regular file");
  return err;
}

// Reads at most limit bytes of fd; more gives a "larger than" error.
Status readAll(int fd, const std::string& path, int64_t limit, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) return Ok();
    if (static_cast<int64_t>(out.size()) + n > limit)
      return Fail(platform::Errorf("larger than {} bytes", limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

// The resolved directories an entry of the source may lie in: its roots, and its application
// directories where they lie in one of them (all of them for a source without roots). roots
// are the source's resolved roots (sourceRoots).
std::vector<std::string> entryRoots(const Source& src, const std::vector<std::string>& roots) {
  std::vector<std::string> out = roots;
  for (const std::string& dir : src.AppDirs) {
    if (auto at = sourceDir(src, roots, dir)) out.push_back(std::move(*at));
  }
  return out;
}

}  // namespace

// Profile entries are links into a store, so links are followed; what is published is
// readable by every user, so a private file, or one outside the backend's directories, must
// not become public through it. The backend's user may change what stands at the path at
// any moment: the path is followed once, to a descriptor that opens nothing (a FIFO or a
// device planted there is neither waited on nor disturbed), and every check and the read
// are of the file that descriptor names.
platform::Result<std::string> readEntry(const std::string& path,
                                        const std::vector<std::string>& roots,
                                        const StepHook& checked) {
  platform::fs::UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at.Valid()) return Fail(platform::SysError("stat", path, errno));
  struct stat st;
  if (::fstat(at.Get(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  const auto located = openedPath(at.Get());
  if (!located || !within(*located, roots)) return Fail(kOutside);
  // Opened for reading through the descriptor: the same file, whatever stands at path now.
  const std::string same = "/proc/self/fd/" + std::to_string(at.Get());
  platform::fs::UniqueFd fd(::open(same.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Fail(platform::SysError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if ((st.st_mode & S_IROTH) == 0) return Fail("not readable by all users");
  if (st.st_size > kMaxEntryBytes)
    return Fail(platform::Errorf("larger than {} bytes", kMaxEntryBytes));
  tellStep(checked, "entry checked");
  std::string out;
  if (auto r = readAll(fd.Get(), path, kMaxEntryBytes, out); !r) return Fail(r.error());
  return out;
}

platform::Result<EntryListing> entryFiles(const std::string& dir) {
  const std::string root = resolvePath(dir).value_or(dir);
  EntryListing out;
  auto st = walkTree(
      root, kEntryDepth,
      [&](const TreeEntry& e) {
        if (!S_ISDIR(e.st.st_mode) && isEntryName(platform::fs::Base(e.rel)))
          out.paths.push_back(joinPath(root, e.rel));
      },
      [&](const std::string& rel, const Error& err) {
        // A missing root holds no entries; a directory gone while it was walked neither.
        if (platform::IsNotExist(err)) return rel == "." ? OnError::kStop : OnError::kSkip;
        // Anything else that cannot be listed (no permission, a root that is a file, a
        // broken disk) is skipped and reported; the rest is still published.
        out.skipped.push_back({joinPath(root, rel), err.What()});
        return OnError::kSkip;
      });
  if (!st) return Fail(st.error());
  std::stable_sort(out.paths.begin(), out.paths.end(),
                   [](const std::string& a, const std::string& b) {
                     const size_t sa = slashes(a), sb = slashes(b);
                     return sa != sb ? sa < sb : a < b;
                   });
  return out;
}

std::optional<std::string> binIn(const std::string& bin_dir, const std::string& name) {
  for (const std::string& dir : {bin_dir, std::string("/usr/bin")}) {
    if (dir.empty()) continue;
    const std::string path = joinPath(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
      return path;
  }
  return std::nullopt;
}

std::string suffixID(const std::string& id, const std::string& backend) {
  std::string_view stem = id;
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  return std::string(stem) + "-" + backend + std::string(kSuffix);
}

std::string label(const std::string& backend) {
  std::string out = backend;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Status writeEntry(const std::string& path, const std::string& content, const StepHook& step) {
  std::string tmp = platform::fs::Dir(path) + "/.xdg-XXXXXX";
  const int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Fail(platform::SysError("open", tmp, errno));
  platform::fs::UniqueFd fd(raw);
  Status st = Ok();
  std::string_view rest = content;
  while (st && !rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) st = Fail(platform::SysError("write", tmp, errno));
      continue;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The mode goes through the descriptor: exactly 0644 whatever the umask, and never onto
  // something swapped in under the temporary name.
  if (st && ::fchmod(fd.Get(), 0644) != 0) st = Fail(platform::SysError("chmod", tmp, errno));
  if (st && ::close(fd.Release()) != 0) st = Fail(platform::SysError("close", tmp, errno));
  if (st) tellStep(step, "entry staged");
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    st =
        Fail(Error::FromErrno("rename " + tmp + " " + path + ": " + platform::ErrnoText(err), err));
  }
  if (!st) {
    ::unlink(tmp.c_str());
  } else {
    tellStep(step, "entry written");
  }
  return st;
}

Status pruneRecorded(const Ledger& ledger, const StepHook& step) {
  const Record now = ledger.Final();
  const std::string icons = joinPath(ledger.Share(), "icons");
  for (const auto& [rel, fps] : ledger.Old().paths) {
    if (now.paths.contains(rel)) continue;
    const std::string path = joinPath(ledger.Share(), rel);
    // Never through a directory that another program turned into a link since.
    if (rel.starts_with("icons/")) {
      auto blocked = blockingDir(icons, platform::fs::Dir(path));
      if (!blocked) return Fail(blocked.error());
      if (*blocked) continue;
    }
    if (ledger.At(rel).kind != Standing::kOurs) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return Fail(Error::FromErrno("remove " + path + ": " + platform::ErrnoText(err), err));
    }
    tellStep(step, "removed");
  }
  return Ok();
}

Status RemoveLeftovers(const std::string& share_dir) {
  const std::string apps = joinPath(share_dir, "applications");
  auto names = listDir(apps);
  if (!names) return platform::IsNotExist(names.error()) ? Ok() : Fail(names.error());
  for (const std::string& name : *names) {
    if (!isTemporaryName(name)) continue;
    const std::string path = apps + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return Fail(Error::FromErrno("remove " + path + ": " + platform::ErrnoText(err), err));
    }
  }
  return Ok();
}

namespace {

// An entry file of a source, read and rewritten (without a name suffix) once per publish.
struct candidate {
  std::string path;
  std::string id;
  size_t source = 0;
  std::string content;    // as read
  std::string rewritten;  // without a name suffix
  std::string problem;    // why it cannot be published, when it cannot
  bool unsafe = false;    // its id cannot become a file name
};

struct pendingEntry {
  std::string id;  // output file name
  std::string data;
  size_t source;
  std::string icon;
  bool unrecorded = false;  // the name holds an unrecorded entry, taken in only when identical
};

bool absoluteOrEmpty(const std::string& icon) { return icon.empty() || icon.front() == '/'; }

// Everything one publish will do, worked out before anything is changed.
struct plan {
  xdg::Result res;
  std::vector<pendingEntry> pending;
  IconPlan icons;
};

// The entries and bytes one source has used of its share of a publish.
class sourceBudget {
 public:
  // Takes n entries and bytes; false once the source's share is spent, and from then on.
  bool take(size_t n, size_t bytes) {
    if (spent_ || entries_ + n > kMaxSourceEntries ||
        bytes > static_cast<size_t>(kMaxSourceEntryBytes) - bytes_) {
      spent_ = true;
      return false;
    }
    entries_ += n;
    bytes_ += bytes;
    return true;
  }
  bool spent() const { return spent_; }
  // One skipped item for the first directory whose entries did not fit.
  void report(const std::string& dir, std::vector<xdg::Skipped>& skipped) {
    if (reported_) return;
    reported_ = true;
    skipped.push_back({dir, fmt::format("more entries than a source may publish ({} files, {} "
                                        "bytes); the rest is skipped",
                                        kMaxSourceEntries, kMaxSourceEntryBytes)});
  }

 private:
  size_t entries_ = 0;
  size_t bytes_ = 0;
  bool spent_ = false;
  bool reported_ = false;
};

platform::Result<std::vector<candidate>> readCandidates(const std::vector<Source>& sources,
                                                        std::vector<xdg::Skipped>& skipped) {
  std::vector<candidate> out;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    const std::vector<std::string> source_roots = sourceRoots(src);
    const std::vector<std::string> roots = entryRoots(src, source_roots);
    sourceBudget budget;
    for (const std::string& dir : src.AppDirs) {
      if (budget.spent()) break;
      if (!sourceDir(src, source_roots, dir)) {
        if (resolvePath(dir)) skipped.push_back({dir, kOutside});
        continue;
      }
      auto listing = entryFiles(dir);
      if (!listing) return Fail(listing.error());
      skipped.insert(skipped.end(), listing->skipped.begin(), listing->skipped.end());
      for (const std::string& path : listing->paths) {
        if (!budget.take(1, 0)) {
          budget.report(dir, skipped);
          break;
        }
        candidate c;
        c.path = path;
        c.id = platform::fs::Base(path);
        c.source = i;
        if (!safeID(c.id)) {
          c.unsafe = true;
          c.problem = "unsafe entry id";
        } else if (auto content = readEntry(path, roots); !content) {
          c.problem = content.error().What();
        } else {
          c.content = std::move(*content);
          auto rewritten = desktop::Rewrite(c.content, rewriteOptions(src, ""));
          if (rewritten) {
            c.rewritten = std::move(*rewritten);
          } else {
            c.problem = rewritten.error().What();
          }
        }
        if (!budget.take(0, c.content.size() + c.rewritten.size())) {
          budget.report(dir, skipped);
          break;
        }
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Names the entries (an earlier source keeps an id a later one provides too; a name that
// another program's file holds goes to nobody), plans the icons and works out every entry's
// final content. refused: names whose unrecorded entry is not what would be written there.
platform::Result<plan> makePlan(const std::string& share_dir, const std::vector<Source>& sources,
                                const std::vector<candidate>& candidates, Ledger& ledger,
                                const std::set<std::string>& refused,
                                std::map<std::string, Standing>& seen) {
  plan out;
  xdg::Result& res = out.res;
  const auto standing = [&](const std::string& name) -> const Standing& {
    auto it = seen.find(name);
    if (it == seen.end()) it = seen.emplace(name, ledger.At("applications/" + name)).first;
    return it->second;
  };
  // Whether an entry may be written at name: nothing is there, our own unchanged entry, or,
  // before the record is settled, an unrecorded entry that may turn out to be just ours.
  const auto claimable = [&](const std::string& name) {
    const Standing& s = standing(name);
    return s.kind == Standing::kNothing || s.kind == Standing::kOurs ||
           (s.kind == Standing::kUnrecorded && !ledger.Old().settled &&
            s.fingerprint.starts_with("file:") && !refused.contains(name));
  };
  // owner: id -> the backend that published it under that name; writer: output name -> the
  // backend whose entry got it.
  std::map<std::string, api::Backend> owner, writer;
  std::set<std::string> wanted;
  const auto freeName = [&](const std::string& id,
                            const std::string& backend) -> std::optional<std::string> {
    const std::string first = suffixID(id, backend);
    const std::string stem = first.substr(0, first.size() - kSuffix.size());
    constexpr int kTries = 100;
    for (int n = 1; n <= kTries; ++n) {
      const std::string name =
          n == 1 ? first : stem + "-" + std::to_string(n) + std::string(kSuffix);
      if (!writer.contains(name) && claimable(name)) return name;
    }
    return std::nullopt;
  };
  for (const candidate& c : candidates) {
    const Source& src = sources[c.source];
    if (c.unsafe) {
      res.Skipped.push_back({c.path, c.problem});
      continue;
    }
    auto own = owner.find(c.id);
    if (own != owner.end() && own->second == src.Backend) {
      res.Skipped.push_back({c.path, "id already published by this backend"});
      continue;
    }
    // The name is held by another backend's entry, by another entry's changed name, or by a
    // file of other software.
    std::optional<api::Backend> winner;
    if (own != owner.end()) {
      winner = own->second;
    } else if (auto w = writer.find(c.id); w != writer.end()) {
      winner = w->second;
    }
    const bool taken = !winner && !claimable(c.id);
    const bool duplicate = winner || taken;
    std::string name = c.id;
    if (duplicate) {
      auto free = freeName(c.id, src.Backend);
      if (!free) {
        res.Skipped.push_back({c.path, "no free entry name"});
        continue;
      }
      name = std::move(*free);
    }
    if (!c.problem.empty()) {
      res.Skipped.push_back({c.path, c.problem});
      continue;
    }
    std::string data = c.rewritten;
    if (duplicate) {
      auto rewritten =
          desktop::Rewrite(c.content, rewriteOptions(src, " (" + label(src.Backend) + ")"));
      if (!rewritten) {
        res.Skipped.push_back({c.path, rewritten.error().What()});
        continue;
      }
      data = std::move(*rewritten);
    }
    if (winner) {
      res.Duplicates.push_back({c.id, *winner, src.Backend, name});
    } else if (taken) {
      res.Taken.push_back({c.id, name});
    } else {
      owner[c.id] = src.Backend;
    }
    writer[name] = src.Backend;
    std::string icon = desktop::IconName(data);
    if (!absoluteOrEmpty(icon)) wanted.insert(icon);
    const bool unrecorded = standing(name).kind == Standing::kUnrecorded;
    out.pending.push_back({name, std::move(data), c.source, std::move(icon), unrecorded});
    res.Written.push_back(name);
  }

  auto icons = planIcons(share_dir, sources, wanted, ledger);
  if (!icons) return Fail(icons.error());
  out.icons = std::move(*icons);
  res.Icons = static_cast<int>(out.icons.published.size());
  res.Skipped.insert(res.Skipped.end(), out.icons.skipped.begin(), out.icons.skipped.end());

  // One table per source of the icons that no theme provides.
  std::map<size_t, std::set<std::string>> unlinked;
  for (const pendingEntry& p : out.pending)
    if (!absoluteOrEmpty(p.icon) && !out.icons.names.contains(p.icon))
      unlinked[p.source].insert(p.icon);
  std::map<size_t, std::map<std::string, std::string>> files;
  for (const auto& [source, names] : unlinked) files[source] = iconTable(sources[source], names);
  for (pendingEntry& p : out.pending) {
    auto table = files.find(p.source);
    if (table == files.end()) continue;
    auto file = table->second.find(p.icon);
    if (file == table->second.end() || out.icons.names.contains(p.icon)) continue;
    p.data = desktop::SetIcon(p.data, file->second);
    ++res.IconPaths;
  }
  return out;
}

}  // namespace

platform::Result<xdg::Result> Generate(const std::string& share_dir,
                                       const std::vector<Source>& sources, RecordStore& record) {
  return generate(share_dir, sources, record, {});
}

platform::Result<xdg::Result> generate(const std::string& share_dir,
                                       const std::vector<Source>& sources, RecordStore& record,
                                       const StepHook& step) {
  const std::string apps = joinPath(share_dir, "applications");
  if (auto st = platform::fs::MkdirAll(apps, 0755); !st) return Fail(st.error());
  auto old = record.Load(share_dir);
  if (!old) return Fail(old.error());

  std::vector<xdg::Skipped> listing_skipped;
  auto candidates = readCandidates(sources, listing_skipped);
  if (!candidates) return Fail(candidates.error());
  // An unrecorded entry at a name is taken in only when it is exactly what would be written
  // there now, which is known once the icons are planned; a name whose entry is not is
  // another program's, and the naming is worked out again without it.
  std::set<std::string> refused;
  std::map<std::string, Standing> seen;
  for (;;) {
    Ledger ledger(share_dir, *old);
    auto p = makePlan(share_dir, sources, *candidates, ledger, refused, seen);
    if (!p) return Fail(p.error());
    const size_t before = refused.size();
    for (const pendingEntry& e : p->pending) {
      if (e.unrecorded && seen.at(e.id).fingerprint != fileFingerprint(e.data))
        refused.insert(e.id);
    }
    if (refused.size() != before) continue;

    for (const pendingEntry& e : p->pending)
      ledger.Claim("applications/" + e.id, fileFingerprint(e.data));
    xdg::Result res = std::move(p->res);
    res.Skipped.insert(res.Skipped.begin(), listing_skipped.begin(), listing_skipped.end());
    // What this publish will write is recorded before anything is written, so a publish cut
    // short leaves every file it touched known as ours.
    if (auto st = record.Save(share_dir, ledger.Pending()); !st) return Fail(st.error());
    tellStep(step, "record pending");
    if (auto st = applyIcons(share_dir, p->icons, step); !st) return Fail(st.error());
    for (const pendingEntry& e : p->pending) {
      if (auto st = writeEntry(joinPath(apps, e.id), e.data, step); !st) return Fail(st.error());
    }
    if (auto st = pruneRecorded(ledger, step); !st) return Fail(st.error());
    if (auto st = record.Save(share_dir, ledger.Final()); !st) return Fail(st.error());
    tellStep(step, "record final");
    return res;
  }
}
}  // namespace vendaro::xdg

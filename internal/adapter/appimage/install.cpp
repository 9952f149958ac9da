// Installing an AppImage from a URL, a local file or a catalogue entry, and integrating the
// staged file into the desktop.
#include "internal/adapter/appimage/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/desktop_entry.hpp"
#include "internal/adapter/appimage/download.hpp"
#include "internal/adapter/appimage/elf.hpp"
#include "internal/adapter/appimage/metainfo.hpp"
#include "internal/adapter/appimage/progress.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/remove_on_exit.hpp"
#include "internal/platform/fs/unique_fd.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;
using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// A download URL that a feed or a release answer names: over http or https only. FTP is
// fetched only where the FTP update provider resolved the URL itself.
Status refuseScheme(const std::string& id, const std::string& url) {
  const std::string lower = lowerASCII(url.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return Ok();
  return Fail(platform::Errorf("catalog entry {}: download URL must be http or https: {}",
                               platform::QuoteCut(id),
                               platform::QuoteCut(platform::http::Redacted(url))));
}

Status refuseName(const std::string& name) {
  if (validInstallName(name)) return Ok();
  return Fail(platform::Errorf("invalid AppImage name {}", platform::QuoteCut(name)));
}

// Creates the staging file anew with exactly mode 0600; it is made executable once
// integration has opened it as an AppImage. The storage directory may be one that another
// user can write to, so nothing that stands at the staging path is written through (a second
// name of someone else's file, a link, a FIFO that would hold the open): it is removed first,
// and a file made there meanwhile fails the exclusive create.
Result<fs::UniqueFd> openStaging(const std::string& apps_dir, const std::string& staging) {
  if (auto st = fs::MkdirAll(apps_dir, 0755); !st) return Fail(platform::Wrap("mkdir", st.error()));
  (void)::unlink(staging.c_str());
  fs::UniqueFd fd(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    const auto err = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
    return Fail(platform::WrapText(fmt::format("open {}: {}", staging, err.What()), err));
  }
  (void)::fchmod(fd.Get(), 0600);
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
      return Fail(platform::WrapText(fmt::format("write {}: {}", path, err.What()), err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status copyToStaging(const std::string& apps_dir, int src_fd, const std::string& src_path,
                     const std::string& staging, uint64_t max_bytes) {
  auto out = openStaging(apps_dir, staging);
  if (!out) return Fail(out.error());
  std::string buf(1 << 20, '\0');
  // A file that grows while it is copied, or a sparse one far larger than the disk holds, ends
  // at the limit like a download.
  for (uint64_t copied = 0;;) {
    const ssize_t n = ::read(src_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
      return Fail(platform::WrapText(fmt::format("read {}: {}", src_path, e.What()), e));
    }
    if (n == 0) return Ok();
    copied += static_cast<uint64_t>(n);
    if (copied > max_bytes) {
      return Fail(platform::Errorf("read {}: larger than {} bytes", src_path, max_bytes));
    }
    if (auto s =
            writeAll(out->Get(), std::string_view(buf.data(), static_cast<size_t>(n)), staging);
        !s) {
      return s;
    }
  }
}

std::string deriveNameFromURL(std::string_view url) {
  // Base gives "." for the empty text and "/" for slashes only; neither names an AppImage.
  if (url.find_first_not_of('/') == std::string_view::npos) return "";
  const std::string base = fs::Base(url);
  std::string_view rest = base;
  if (rest.size() >= 9 && rest.ends_with(".AppImage")) rest.remove_suffix(9);
  if (rest.size() >= 9 && rest.ends_with(".appimage")) rest.remove_suffix(9);
  const auto dash = rest.rfind('-');
  if (dash != std::string_view::npos && dash > 0 && dash + 1 < rest.size() &&
      rest[dash + 1] >= '0' && rest[dash + 1] <= '9') {
    return std::string(rest.substr(0, dash));
  }
  return std::string(rest);
}

bool isLocalPath(const std::string& reference) {
  if (reference.starts_with("/") || reference.starts_with("./") || reference.starts_with("../")) {
    return true;
  }
  struct stat st;
  return !reference.empty() && ::stat(reference.c_str(), &st) == 0;
}

namespace {

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with("/")) return fs::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(platform::Error::FromErrno("getwd: " + platform::ErrnoText(errno), errno));
  }
  return fs::Clean(fs::Join(buf, path));
}

std::string localName(const std::string& abs) {
  const std::string base = fs::Base(abs);
  std::string name = deriveNameFromURL(base);
  if (name.empty()) {
    name = base;
    if (name.ends_with(".AppImage")) name.resize(name.size() - 9);
  }
  return name;
}

}  // namespace

Status Adapter::Install(const Context& ctx, const std::string& operation_id,
                        const std::string& reference) {
  for (const auto* dir : {&paths_.appsDir, &paths_.desktopDir, &paths_.iconDir, &paths_.binDir}) {
    if (auto st = fs::MkdirAll(*dir, 0755); !st) return st;
  }
  const bool url = reference.starts_with("http://") || reference.starts_with("https://");
  if (!url && !isLocalPath(reference)) return installFromCatalog(ctx, operation_id, reference);
  std::string name;
  if (url) {
    name = deriveNameFromURL(reference);
  } else if (auto abs = absolutePath(reference)) {
    name = localName(*abs);
  }
  if (name.empty()) {  // nothing to check; the install reports why
    if (url) return installFromURL(ctx, operation_id, "", reference, "", "");
    return installFromLocal(ctx, operation_id, reference);
  }
  // One lock over the check and the install: a second install of the name sees the row the
  // first one wrote.
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto old = handleConflict(ctx, name);
  if (!old) return Fail(old.error());
  if (url) return installFromURL(ctx, operation_id, name, reference, "", "", *old);
  return installFromLocal(ctx, operation_id, reference, *old);
}

Status Adapter::installFromCatalog(const Context& ctx, const std::string& operation_id,
                                   const std::string& reference) {
  auto rows = db_->Query(
      "SELECT id, download_url, zsync_url, github_repo, homepage FROM appimage_catalog "
      "WHERE lower(id) = lower(?) OR lower(name) = lower(?) LIMIT 1",
      {reference, reference});
  if (!rows) return Fail(platform::Wrap("catalog lookup", rows.error()));
  if (rows->empty()) {
    // Not in the catalogue: an installed name typed as it is still conflicts.
    if (auto old = handleConflict(ctx, reference); !old) return Fail(old.error());
    return Fail(platform::WrapText(
        fmt::format("{}: catalog has no entry for {} (refresh or pass URL)",
                    api::ErrPackageNotFound().What(), platform::QuoteCut(reference)),
        api::ErrPackageNotFound()));
  }
  const auto& row = rows->front();
  const std::string id = row[0].Text();
  std::string download = row[1].Text();
  std::string zsync = row[2].Text();
  const std::string repo = row[3].Text();
  const std::string homepage = row[4].Text();
  // The entry's id is the install name, whatever case the reference had; it is checked before
  // any request is made.
  if (auto st = refuseName(id); !st) return st;
  auto held = names_.Lock(ctx, id);
  if (!held) return Fail(held.error());
  auto old = handleConflict(ctx, id);
  if (!old) return Fail(old.error());
  std::string version;
  std::string sha256;
  if (download.empty() && !repo.empty()) {
    progress(operation_id, "resolving " + repo + " latest release");
    auto release = providers_->ResolveGitHub(ctx, repo);
    if (!release) {
      if (platform::Is(release.error(), providers_->NoInstallableRelease())) {
        (void)db_->Exec("UPDATE appimage_catalog SET unresolvable_at = ? WHERE id = ?",
                        {catalogTimeText(platform::Time::Now()), id});
        return Fail(platform::WrapText(
            fmt::format("{} has no installable release on GitHub ({}): {}; hiding it from the "
                        "catalog",
                        id, repo, release.error().What()),
            release.error()));
      }
      return Fail(platform::WrapText(
          fmt::format("github resolve {}: {}", repo, release.error().What()), release.error()));
    }
    download = release->DownloadURL;
    if (auto st = refuseScheme(id, download); !st) return st;
    if (zsync.empty()) zsync = release->ZsyncURL;
    version = release->Version;
    sha256 = release->SHA256;
    // The resolved URL is kept for the entry only once its download passed the digest check:
    // a URL kept without its digest would be installed unchecked next time.
    auto st = installFromURL(ctx, operation_id, id, download, zsync, version, *old, sha256);
    if (st) {
      (void)db_->Exec("UPDATE appimage_catalog SET download_url = ?, zsync_url = ? WHERE id = ?",
                      {download, zsync, id});
    }
    return st;
  }
  if (!download.empty()) {
    if (auto st = refuseScheme(id, download); !st) return st;
    return installFromURL(ctx, operation_id, id, download, zsync, version, *old, sha256);
  }
  return Fail(platform::Errorf(
      "catalog entry {} has no direct AppImage URL{} - try another backend or pass URL "
      "explicitly",
      platform::QuoteCut(reference), homepage.empty() ? "" : " (homepage: " + homepage + ")"));
}

Status Adapter::installFromURL(const Context& ctx, const std::string& operation_id,
                               const std::string& given_name, const std::string& url,
                               const std::string& zsync_url, const std::string& version,
                               const replacing& old, const std::string& sha256) {
  // Progress reaches every listener on the bus: no password of the URL in it.
  progress(operation_id, "downloading " + platform::http::Redacted(url));
  const std::string name = given_name.empty() ? deriveNameFromURL(url) : given_name;
  if (name.empty())
    return Fail(
        platform::Errorf("could not derive AppImage name from {}", platform::http::Redacted(url)));
  if (auto st = refuseName(name); !st) return st;

  const std::string final_path = fs::Join(paths_.appsDir, name + ".AppImage");
  const std::string staging = final_path + ".tmp";
  fs::RemoveOnExit cleanup(staging);

  std::optional<fs::UniqueFd> out;
  std::optional<progressReader> counter;
  downloadSink sink;
  sink.begin = [&](int64_t length) -> Status {
    auto fd = openStaging(paths_.appsDir, staging);
    if (!fd) return Fail(fd.error());
    out.emplace(std::move(*fd));
    counter.emplace(length, [&](double fraction) {
      progressAt(operation_id, fraction, "downloading " + name);
    });
    return Ok();
  };
  sink.write = [&](std::string_view chunk) -> Status {
    if (auto st = writeAll(out->Get(), chunk, staging); !st) return st;
    counter->Count(static_cast<int64_t>(chunk.size()));
    return Ok();
  };
  if (auto st = download(ctx, url, limits_, sha256, sink); !st) return st;
  out->Reset();
  return integrate(ctx, operation_id, name, staging, url, zsync_url, version, old);
}

Status Adapter::installFromLocal(const Context& ctx, const std::string& operation_id,
                                 const std::string& path, const replacing& old) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(platform::Wrap("abs path", abs.error()));
  // O_NONBLOCK: a FIFO named here must not hang the install; only regular files are read.
  fs::UniqueFd src(::open(abs->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  int err = 0;
  if (!src.Valid()) {
    err = errno;
  } else if (::fstat(src.Get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    const auto e = platform::Error::FromErrno(platform::ErrnoText(err), err);
    return Fail(platform::WrapText(fmt::format("open {}: {}", *abs, e.What()), e));
  }
  const std::string name = localName(*abs);
  if (auto s = refuseName(name); !s) return s;
  const std::string final_path = fs::Join(paths_.appsDir, name + ".AppImage");
  const std::string staging = final_path + ".tmp";
  fs::RemoveOnExit cleanup(staging);
  if (auto st = copyToStaging(paths_.appsDir, src.Get(), *abs, staging, limits_.maxBytes); !st) {
    return st;
  }
  progress(operation_id, "copied " + *abs + " → " + final_path);
  return integrate(ctx, operation_id, name, staging, "file://" + *abs, "", "", old);
}

Status Adapter::integrate(const Context& ctx, const std::string& operation_id,
                          const std::string& name, const std::string& staging,
                          const std::string& source_url, const std::string& zsync_url,
                          const std::string& version, const replacing& old) {
  const std::string final_path =
      staging.ends_with(".tmp") ? staging.substr(0, staging.size() - 4) : staging;
  progressAt(operation_id, 0.88, "extracting " + name);
  // The storage directory may be one that another user can write to: the staged file is
  // opened once, never through a link, and read and made executable through that descriptor.
  fs::UniqueFd staged(
      ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat staged_st;
  if (!staged.Valid() || ::fstat(staged.Get(), &staged_st) != 0) {
    return Fail(platform::Wrap("appimage-extract", platform::SysError("open", staging, errno)));
  }
  if (!S_ISREG(staged_st.st_mode)) {
    return Fail(platform::Errorf("appimage-extract: {} is not a regular file", staging));
  }
  // Integration reads what it needs in place; nothing of the image is unpacked.
  const std::string via = "/proc/self/fd/" + std::to_string(staged.Get());
  auto tree = imageTree::open(via);
  if (!tree) {
    // The error names the staged file, not the descriptor it was read through.
    std::string text = tree.error().What();
    for (size_t at = text.find(via); at != std::string::npos; at = text.find(via, at)) {
      text.replace(at, via.size(), staging);
      at += staging.size();
    }
    return Fail(platform::WrapText("appimage-extract: " + text, tree.error()));
  }
  // The staged file stays private until it is known to be an AppImage.
  if (::fchmod(staged.Get(), 0755) != 0) {
    return Fail(platform::Wrap("chmod", platform::SysError("chmod", staging, errno)));
  }

  // Everything the installation needs is read from the image before anything installed
  // changes.
  stagedImage image;
  image.name = name;
  image.staging = staging;
  image.finalPath = final_path;
  image.tree = *tree;
  image.displayName = name;
  image.version = version;
  image.sourceURL = source_url;
  image.zsyncURL = zsync_url;
  const std::string entry = findDesktopFile(*tree);
  auto text = entry.empty() ? Result<std::string>() : tree->read(entry, kEntryLimit);
  if (!text && !skippedAsTooLarge(text.error(), entry, kEntryLimit)) {
    return Fail(platform::Wrap("read desktop", text.error()));
  }
  if (!entry.empty() && text) {
    image.iconName = desktopIconName(*text);
    if (auto n = desktopDisplayName(*text); !n.empty()) image.displayName = n;
    if (auto v = desktopVersion(*text); !v.empty()) image.version = v;
    image.entry = rewriteExec(*text, final_path, name);
  }

  if (const auto info = readEmbeddedUpdateInfo(ctx, staging); !info.empty()) {
    if (auto p = providers_->ForEmbedded(info)) {
      image.provider = p->provider;
      image.providerConfig = p->config;
    }
  }

  if (const auto meta = extractEmbeddedAppStream(*tree)) {
    if (meta->AppStream) image.asJSON = platform::EncodeJson(*meta->AppStream);
    image.asSummary = meta->Summary;
    image.asDescription = meta->Description;
    image.embeddedIcon = !meta->IconAbsPath.empty();
  }
  return swapIn(ctx, operation_id, image, old);
}

}  // namespace vendaro::appimage

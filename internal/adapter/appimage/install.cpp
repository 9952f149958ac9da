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
#include "internal/adapter/appimage/elf.hpp"
#include "internal/adapter/appimage/metainfo.hpp"
#include "internal/adapter/appimage/progress.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/adapter/appimage/squashfs.hpp"
#include "internal/platform/fs/fs.hpp"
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

Status refuseName(const std::string& name) {
  if (validInstallName(name)) return Ok();
  return Fail(platform::Errorf("invalid AppImage name {}", platform::QuoteCut(name)));
}

// Creates or truncates the staging file with exactly mode 0755, never through a link.
Result<fs::UniqueFd> openStaging(const std::string& apps_dir, const std::string& staging) {
  if (auto st = fs::MkdirAll(apps_dir, 0755); !st) return Fail(platform::Wrap("mkdir", st.error()));
  fs::UniqueFd fd(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd.Valid()) {
    const auto err = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
    return Fail(platform::WrapText(fmt::format("open {}: {}", staging, err.What()), err));
  }
  (void)::fchmod(fd.Get(), 0755);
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

storage::Value nullIfEmpty(const std::string& s) {
  return s.empty() ? storage::Value() : storage::Value(s);
}

// Removes a file when the scope ends, unless released.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  ~removeOnExit() {
    if (!path_.empty()) (void)fs::RemoveIfExists(path_);
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string deriveNameFromURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const auto slash = url.rfind('/');
  std::string_view rest = slash == std::string_view::npos ? url : url.substr(slash + 1);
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
  const std::string base = baseName(abs);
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
  const bool local = !url && isLocalPath(reference);
  std::string candidate;
  if (url) {
    candidate = deriveNameFromURL(reference);
  } else if (local) {
    if (auto abs = absolutePath(reference)) candidate = localName(*abs);
  } else {
    candidate = reference;
  }
  if (!candidate.empty()) {
    if (auto st = handleConflict(ctx, candidate); !st) return st;
  }
  if (url) return installFromURL(ctx, operation_id, "", reference, "", "");
  if (local) return installFromLocal(ctx, operation_id, reference);
  return installFromCatalog(ctx, operation_id, reference);
}

Status Adapter::installFromCatalog(const Context& ctx, const std::string& operation_id,
                                   const std::string& reference) {
  auto rows = db_->Query(
      "SELECT id, download_url, zsync_url, github_repo, homepage FROM appimage_catalog "
      "WHERE lower(id) = lower(?) OR lower(name) = lower(?) LIMIT 1",
      {reference, reference});
  if (!rows) return Fail(platform::Wrap("catalog lookup", rows.error()));
  if (rows->empty()) {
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
  std::string version;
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
    if (zsync.empty()) zsync = release->ZsyncURL;
    version = release->Version;
    (void)db_->Exec("UPDATE appimage_catalog SET download_url = ?, zsync_url = ? WHERE id = ?",
                    {download, zsync, id});
  }
  if (!download.empty()) return installFromURL(ctx, operation_id, id, download, zsync, version);
  return Fail(platform::Errorf(
      "catalog entry {} has no direct AppImage URL{} - try another backend or pass URL "
      "explicitly",
      platform::QuoteCut(reference), homepage.empty() ? "" : " (homepage: " + homepage + ")"));
}

Status Adapter::installFromURL(const Context& ctx, const std::string& operation_id,
                               const std::string& given_name, const std::string& url,
                               const std::string& zsync_url, const std::string& version) {
  // Progress reaches every listener on the bus: no password of the URL in it.
  progress(operation_id, "downloading " + platform::http::Redacted(url));
  const std::string name = given_name.empty() ? deriveNameFromURL(url) : given_name;
  if (name.empty())
    return Fail(
        platform::Errorf("could not derive AppImage name from {}", platform::http::Redacted(url)));
  if (auto st = refuseName(name); !st) return st;
  auto held = names_.Lock(name);

  const std::string final_path = fs::Join(paths_.appsDir, name + ".AppImage");
  const std::string staging = final_path + ".tmp";
  removeOnExit cleanup(staging);

  platform::http::ClientOptions opts;
  opts.connect_timeout = 10s;
  opts.max_body_bytes = 0;
  opts.max_redirects = 10;
  opts.use_env_proxy = false;
  opts.user_agent = kUserAgent;
  const platform::http::Client client(opts);

  std::optional<fs::UniqueFd> out;
  std::optional<progressReader> counter;
  std::optional<platform::Error> write_err;
  platform::http::Request req;
  req.url = url;
  req.headers.Add("User-Agent", kUserAgent);
  req.sink = [&](const platform::http::Response& head, std::string_view chunk) -> Status {
    if (head.status != 200) return Ok();  // the body of a failed request is dropped
    if (!out) {
      auto fd = openStaging(paths_.appsDir, staging);
      if (!fd) {
        write_err = fd.error();
        return Fail(fd.error());
      }
      out.emplace(std::move(*fd));
      counter.emplace(head.ContentLength(), [&](double fraction) {
        progressAt(operation_id, fraction, "downloading " + name);
      });
    }
    if (auto st = writeAll(out->Get(), chunk, staging); !st) {
      write_err = st.error();
      return st;
    }
    counter->Count(static_cast<int64_t>(chunk.size()));
    return Ok();
  };
  auto resp = client.Do(ctx, req);
  if (write_err) return Fail(*write_err);
  if (!resp) {
    return Fail(
        platform::WrapText(fmt::format("get {}: {}", url, resp.error().What()), resp.error()));
  }
  if (resp->status != 200) return Fail(platform::Errorf("get {}: status {}", url, resp->status));
  if (!out) {  // an empty body
    auto fd = openStaging(paths_.appsDir, staging);
    if (!fd) return Fail(fd.error());
    out.emplace(std::move(*fd));
  }
  out->Reset();
  return integrate(ctx, operation_id, name, staging, url, zsync_url, version);
}

Status Adapter::installFromLocal(const Context& ctx, const std::string& operation_id,
                                 const std::string& path) {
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
  auto held = names_.Lock(name);
  const std::string final_path = fs::Join(paths_.appsDir, name + ".AppImage");
  const std::string staging = final_path + ".tmp";
  removeOnExit cleanup(staging);
  {
    auto out = openStaging(paths_.appsDir, staging);
    if (!out) return Fail(out.error());
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(src.Get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
        return Fail(platform::WrapText(fmt::format("read {}: {}", *abs, e.What()), e));
      }
      if (n == 0) break;
      if (auto s =
              writeAll(out->Get(), std::string_view(buf.data(), static_cast<size_t>(n)), staging);
          !s) {
        return s;
      }
    }
  }
  progress(operation_id, "copied " + *abs + " → " + final_path);
  return integrate(ctx, operation_id, name, staging, "file://" + *abs, "", "");
}

Status Adapter::integrate(const Context& ctx, const std::string& operation_id,
                          const std::string& name, const std::string& staging,
                          const std::string& source_url, const std::string& zsync_url,
                          const std::string& version) {
  const std::string final_path =
      staging.ends_with(".tmp") ? staging.substr(0, staging.size() - 4) : staging;
  if (::chmod(staging.c_str(), 0755) != 0) {
    return Fail(platform::Wrap("chmod", platform::SysError("chmod", staging, errno)));
  }
  auto work = fs::MkdirTemp("", "velmora-appimage-extract-");
  if (!work) return Fail(platform::Wrap("mktemp", work.error()));
  struct removeTree {
    std::string dir;
    ~removeTree() { (void)fs::RemoveAll(dir); }
  } remove_work{*work};

  progressAt(operation_id, 0.88, "extracting " + name);
  const std::string root = fs::Join(*work, "squashfs-root");
  if (auto st = extractAppImage(staging, root); !st) {
    return Fail(platform::Wrap("appimage-extract", st.error()));
  }
  const unpackedTree tree(root);

  std::string desktop_path;
  std::string icon_name;
  std::string display_name = name;
  std::string row_version = version;
  if (const std::string entry = findDesktopFile(tree); !entry.empty()) {
    auto text = tree.read(entry);
    if (!text) return Fail(platform::Wrap("read desktop", text.error()));
    icon_name = desktopIconName(*text);
    if (auto n = desktopDisplayName(*text); !n.empty()) display_name = n;
    if (auto v = desktopVersion(*text); !v.empty()) row_version = v;
    desktop_path = fs::Join(paths_.desktopDir, name + ".desktop");
    Status st = fs::MkdirAll(paths_.desktopDir, 0755);
    if (st) st = fs::WriteFileAtomic(desktop_path, rewriteExec(*text, final_path, name), 0644);
    if (!st) return Fail(platform::Wrap("write desktop", st.error()));
  }

  progressAt(operation_id, 0.95, "installing icons for " + name);
  const auto icons = installIcons(root, icon_name);

  std::string provider;
  std::string provider_config;
  if (const auto info = readEmbeddedUpdateInfo(ctx, staging); !info.empty()) {
    if (auto p = providers_->ForEmbedded(info)) {
      provider = p->provider;
      provider_config = p->config;
    }
  }

  const auto meta = extractEmbeddedAppStream(tree);
  std::string as_json;
  std::string as_icon;
  if (meta) {
    if (meta->AppStream) as_json = platform::EncodeJson(*meta->AppStream);
    // The icon found in the image is gone with the extraction directory; an icon installed
    // into the exports tree stands for it.
    if (!meta->IconAbsPath.empty() && !icons.empty()) as_icon = "file://" + icons.front();
  }

  if (::rename(staging.c_str(), final_path.c_str()) != 0) {
    const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
    return Fail(platform::WrapText(
        fmt::format("install rename {} → {}: {}", staging, final_path, e.What()), e));
  }

  std::string link;
  if (desktop_path.empty()) {
    if (auto l = createBinSymlink(name, final_path)) link = *l;
  }

  auto r = db_->Exec(
      "INSERT OR REPLACE INTO appimages (name, display_name, appimage_path, desktop_file, "
      "icon_paths, source_url, zsync_url, version, installed_at, update_provider, "
      "update_config, bin_symlink, appstream_json, appstream_summary, appstream_description, "
      "appstream_icon) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {name, display_name, final_path, desktop_path, encodePathList(icons, "null"), source_url,
       zsync_url, row_version, stampText(platform::Time::Now()), provider, provider_config, link,
       nullIfEmpty(as_json), nullIfEmpty(meta ? meta->Summary : ""),
       nullIfEmpty(meta ? meta->Description : ""), nullIfEmpty(as_icon)});
  if (!r) return Fail(platform::Wrap("insert row", r.error()));
  progressAt(operation_id, 1, "installed " + name);
  return Ok();
}

Result<std::string> Adapter::createBinSymlink(const std::string& name,
                                              const std::string& target) const {
  if (paths_.binDir.empty()) return Fail("no binDir for scope");
  if (auto st = fs::MkdirAll(paths_.binDir, 0755); !st) return Fail(st.error());
  const std::string link = fs::Join(paths_.binDir, platform::ToLower(name));
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
    return Fail(platform::WrapText(fmt::format("symlink {}: {}", link, e.What()), e));
  }
  return link;
}

}  // namespace vendaro::appimage

/*
 * Reads an AppImage's squashfs tree in place, without extracting anything. open wraps the image in
 * a shared pointer, so copies of an imageTree read the same image. Every lookup goes through
 * resolveParts, which moves one name at a time from the root and follows only relative links that
 * stay inside. list and walk build their listings through listWithin, which counts a listing's
 * bytes before building it. walk threads a visit budget and a count of bytes held through the
 * recursion in walkDir.
 */
#include "internal/adapter/appimage/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>

#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace {
// Deeper trees than this are not searched (a guard against crafted images).
constexpr int kMaxDepth = 64;
// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinks = 40;

// Empty and "." parts are dropped, so "a//./b" gives "a", "b". With front set, a link's target is
// put ahead of the names still to resolve: with "y" left, target "../lib" makes the queue "..",
// "lib", "y".
void pushParts(std::deque<std::string>& queue, const std::string& path, bool front) {
  auto parts = platform::Split(path, "/");
  std::erase_if(parts, [](const std::string& p) { return p.empty() || p == "."; });
  if (front) {
    queue.insert(queue.begin(), parts.begin(), parts.end());
  } else {
    queue.insert(queue.end(), parts.begin(), parts.end());
  }
}
}  // namespace

platform::Result<imageTree> imageTree::open(const std::string& path) {
  auto image = openAppImage(path);
  if (!image) return platform::Fail(image.error());
  return imageTree(std::shared_ptr<squashImage>(std::move(*image)));
}

std::optional<std::vector<std::string>> imageTree::resolveParts(const std::string& path) const {
  // A default-constructed tree holds no image and resolves nothing.
  if (!image_) return std::nullopt;
  std::deque<std::string> queue;
  pushParts(queue, path, false);
  // The names taken so far and the node each leads to: every step looks up one name in the
  // directory reached, never the whole path again from the root.
  std::vector<std::string> done;
  std::vector<squashImage::found> nodes;
  int links = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // done and nodes always grow and shrink together, so ".." drops one name and its node.
    if (name == "..") {
      if (done.empty()) return std::nullopt;  // above the root
      done.pop_back();
      nodes.pop_back();
      continue;
    }
    auto node = image_->child(nodes.empty() ? image_->root() : nodes.back(), name);
    if (!node) return std::nullopt;
    // A link is never added to done: its target is resolved from the directory it sits in, which
    // is where done already stands.
    if (node->type != squashNode::link) {
      done.push_back(std::move(name));
      nodes.push_back(*node);
      continue;
    }
    // Resolved from the link's directory; an absolute target names the host's tree.
    if (++links > kMaxLinks) return std::nullopt;
    auto link = image_->stat(*node);
    // A link with an empty or absolute target resolves to nothing, the same as a missing file.
    if (!link || link->target.empty() || link->target.starts_with("/")) return std::nullopt;
    pushParts(queue, link->target, true);
  }
  // What the path leads to must itself be readable: an inode that cannot be is missing.
  if (!nodes.empty() && !image_->stat(nodes.back())) return std::nullopt;
  return done;
}

std::optional<std::string> imageTree::resolve(const std::string& path) const {
  auto parts = resolveParts(path);
  if (!parts) return std::nullopt;
  // The result holds no links and no "..": "usr/bin/../lib/x" gives "usr/lib/x", and the root
  // gives "".
  return platform::Join(*parts, "/");
}

bool imageTree::isDir(const std::string& path) const {
  auto parts = resolveParts(path);
  if (!parts) return false;
  auto node = image_->stat(*parts);
  return node && node->type == squashNode::dir;
}

platform::Result<std::string> imageTree::read(const std::string& path, uint64_t limit) const {
  auto parts = resolveParts(path);
  // A path that cannot be resolved inside the image is reported as ENOENT.
  if (!parts) return platform::Fail(platform::SysError("read", path, ENOENT));
  auto data = image_->read(*parts, limit);
  if (!data) {
    // Errors that carry an errno, such as EFBIG for a file over limit, are remade with this path
    // so callers can test the errno.
    if (const int err = data.error().SysErrno(); err != 0) {
      return platform::Fail(platform::SysError("read", path, err));
    }
    return platform::Fail(platform::Wrap("read " + path, data.error()));
  }
  return data;
}

std::optional<std::vector<imageTree::entry>> imageTree::listWithin(const std::string& rel,
                                                                   size_t max_bytes,
                                                                   size_t& bytes) const {
  std::vector<entry> out;
  bytes = 0;
  auto parts = resolveParts(rel);
  // A missing directory gives an empty listing with bytes left at 0; only a listing over max_bytes
  // gives none.
  if (!parts) return out;
  auto listing = image_->list(*parts);
  if (!listing) return out;
  // Every entry holds its name twice, once inside its path: counted before any is built.
  const size_t prefix = rel.empty() ? 0 : rel.size() + 1;
  for (const auto& e : *listing) {
    bytes += sizeof(entry) + prefix + 2 * e.name.size();
    if (bytes > max_bytes) {
      platform::Logger::Default()->Warn(
          "appimage listings too large to hold; the rest of the image is not searched",
          {{"path", platform::QuoteCut(rel)}, {"limit", static_cast<int64_t>(kMaxListingBytes)}});
      return std::nullopt;
    }
  }
  out.reserve(listing->size());
  for (auto& e : *listing) {
    entry en;
    en.path = rel.empty() ? e.name : rel + "/" + e.name;
    en.name = std::move(e.name);
    en.dir = e.type == squashNode::dir;
    out.push_back(std::move(en));
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

std::vector<imageTree::entry> imageTree::list(const std::string& rel) const {
  size_t bytes = 0;
  auto out = listWithin(rel, kMaxListingBytes, bytes);
  // A listing over the limit reads as empty, as the header states.
  return out ? std::move(*out) : std::vector<entry>{};
}

bool imageTree::walkDir(const std::string& rel, int depth, size_t& budget, size_t& held,
                        const std::function<bool(const entry&)>& visit) const {
  // Returning true skips only this too-deep subtree; the caller goes on with its siblings.
  if (depth > kMaxDepth) return true;
  size_t bytes = 0;
  // Each level may use only what the listings held by the levels above leave of kMaxListingBytes.
  auto entries = listWithin(rel, kMaxListingBytes - held, bytes);
  if (!entries) return false;
  held += bytes;
  bool more = true;
  for (const auto& e : *entries) {
    // Directories also take from the budget, not just visited files.
    if (budget == 0) {
      more = false;
      break;
    }
    --budget;
    if (e.dir) {
      if (!walkDir(e.path, depth + 1, budget, held, visit)) {
        more = false;
        break;
      }
    } else if (!visit(e)) {
      more = false;
      break;
    }
  }
  // This level's bytes are released on return, so later siblings can use them again.
  held -= bytes;
  return more;
}

void imageTree::walk(const std::string& rel, const std::function<bool(const entry&)>& visit) const {
  size_t budget = kMaxVisits;
  size_t held = 0;
  walkDir(rel, 0, budget, held, visit);
}

bool skippedAsTooLarge(const platform::Error& err, const std::string& path, uint64_t limit) {
  // Only EFBIG counts as too large; any other error is left to the caller.
  if (err.SysErrno() != EFBIG) return false;
  platform::Logger::Default()->Info("appimage file over its size limit skipped",
                                    {{"path", path}, {"limit", static_cast<int64_t>(limit)}});
  return true;
}

}  // namespace vendaro::appimage

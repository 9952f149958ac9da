#include "internal/adapter/appimage/file_identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::appimage {

namespace {

constexpr std::string_view kFile = "file:";
constexpr std::string_view kContent = "sha256:";
constexpr std::string_view kLink = "link:";

std::string hex(const unsigned char* md, unsigned int len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string statIdentity(const struct stat& st) {
  return fmt::format("{}{}:{}:{}:{}.{}", kFile, static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec));
}

bool readLink(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string identityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return statIdentity(st);
  std::string target;
  if (S_ISLNK(st.st_mode) && readLink(path, target)) return linkIdentity(target);
  return "";
}

std::string contentIdentity(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return std::string(kContent) + hex(md, len);
}

std::string contentIdentityOf(const std::string& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return std::string(kContent) + hex(md, len);
}

std::string linkIdentity(const std::string& target) { return std::string(kLink) + target; }

bool isStill(const std::string& path, const std::string& identity) {
  if (identity.starts_with(kFile) || identity.starts_with(kLink)) {
    return identityOf(path) == identity;
  }
  if (identity.starts_with(kContent)) return contentIdentityOf(path) == identity;
  return false;
}

}  // namespace vendaro::appimage

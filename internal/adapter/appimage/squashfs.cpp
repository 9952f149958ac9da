#include "internal/adapter/appimage/squashfs.hpp"

#include <fcntl.h>
#include <sqfs/block.h>
#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/elf.hpp"
#include "internal/platform/fs/unique_fd.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

constexpr int kMaxDepth = 256;

// The image as a file of its own: every read is shifted by the runtime's length.
struct offsetFile {
  sqfs_file_t file;  // first, so that a pointer to it is a pointer to this
  sqfs_file_t* inner;
  sqfs_u64 offset;
};

void destroyOffsetFile(sqfs_object_t* obj) {
  auto* f = reinterpret_cast<offsetFile*>(obj);
  sqfs_destroy(f->inner);
  delete f;
}

int readAt(sqfs_file_t* file, sqfs_u64 off, void* buf, size_t size) {
  auto* f = reinterpret_cast<offsetFile*>(file);
  if (off > UINT64_MAX - f->offset) return SQFS_ERROR_OUT_OF_BOUNDS;
  return f->inner->read_at(f->inner, off + f->offset, buf, size);
}

int writeAt(sqfs_file_t*, sqfs_u64, const void*, size_t) { return SQFS_ERROR_UNSUPPORTED; }
int truncateFile(sqfs_file_t*, sqfs_u64) { return SQFS_ERROR_UNSUPPORTED; }

sqfs_u64 sizeOf(const sqfs_file_t* file) {
  const auto* f = reinterpret_cast<const offsetFile*>(file);
  const sqfs_u64 whole = f->inner->get_size(f->inner);
  return whole > f->offset ? whole - f->offset : 0;
}

template <class T>
struct sqfsFree {
  void operator()(T* p) const { sqfs_free(p); }
};
template <class T>
struct sqfsDestroy {
  void operator()(T* p) const { sqfs_destroy(p); }
};
using inodePtr = std::unique_ptr<sqfs_inode_generic_t, sqfsFree<sqfs_inode_generic_t>>;

std::string sqfsText(int rc) {
  switch (rc) {
    case SQFS_ERROR_ALLOC:
      return "out of memory";
    case SQFS_ERROR_IO:
      return "read error";
    case SQFS_ERROR_COMPRESSOR:
      return "decompression failed";
    case SQFS_ERROR_CORRUPTED:
      return "corrupted image";
    case SQFS_ERROR_UNSUPPORTED:
      return "unsupported image feature";
    case SQFS_ERROR_OUT_OF_BOUNDS:
      return "offset out of bounds";
    case SFQS_ERROR_SUPER_MAGIC:
      return "no squashfs image";
    case SFQS_ERROR_SUPER_VERSION:
      return "unsupported squashfs version";
    default:
      return fmt::format("squashfs error {}", rc);
  }
}

Status sqfsFail(std::string_view what, int rc) {
  return Fail(platform::Errorf("{}: {}", what, sqfsText(rc)));
}

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// libsquashfs allocates the whole fragment table at the size the superblock claims before it
// reads a byte of it. Every fragment is a block of its own in the image and the table's index
// of metadata blocks lies in the image too, so a count that cannot fit is refused first.
bool fragmentTableFits(const sqfs_super_t& super, sqfs_u64 image_size) {
  const sqfs_u64 count = super.fragment_entry_count;
  if (count == 0) return true;
  const sqfs_u64 blocks =
      (count * sizeof(sqfs_fragment_t) + SQFS_META_BLOCK_SIZE - 1) / SQFS_META_BLOCK_SIZE;
  return count <= image_size && super.fragment_table_start <= image_size &&
         blocks * sizeof(sqfs_u64) <= image_size - super.fragment_table_start;
}

class unpacker {
 public:
  unpacker(sqfs_dir_reader_t* dirs, sqfs_data_reader_t* data, size_t block)
      : dirs_(dirs), data_(data), buf_(block == 0 ? 131072 : block) {}

  Status dir(int fd, const sqfs_inode_generic_t* inode, int depth) {
    if (depth > kMaxDepth) return Fail("directory tree too deep");
    if (!seen_.insert(inode->base.inode_number).second) return Fail("directory loop in image");
    if (int rc = sqfs_dir_reader_open_dir(dirs_, inode, 0); rc != 0) {
      return sqfsFail("open directory", rc);
    }
    // The reader holds one listing at a time: collect this one before going deeper.
    std::vector<std::pair<std::string, inodePtr>> children;
    for (;;) {
      sqfs_dir_entry_t* ent = nullptr;
      int rc = sqfs_dir_reader_read(dirs_, &ent);
      if (rc > 0) break;
      if (rc < 0) return sqfsFail("read directory", rc);
      std::string name(reinterpret_cast<const char*>(ent->name), ent->size + 1u);
      sqfs_free(ent);
      if (!safeName(name))
        return Fail(platform::Errorf("bad entry name {}", platform::GoQuote(name)));
      sqfs_inode_generic_t* child = nullptr;
      if (rc = sqfs_dir_reader_get_inode(dirs_, &child); rc != 0) {
        return sqfsFail("read inode", rc);
      }
      children.emplace_back(std::move(name), inodePtr(child));
    }
    for (const auto& [name, child] : children) {
      if (auto st = entry(fd, name, child.get(), depth); !st) return st;
    }
    return Ok();
  }

 private:
  Status entry(int parent, const std::string& name, const sqfs_inode_generic_t* inode, int depth) {
    const mode_t perm = inode->base.mode & 0777;
    switch (inode->base.type) {
      case SQFS_INODE_DIR:
      case SQFS_INODE_EXT_DIR: {
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
          return Fail(platform::SysError("mkdir", name, errno));
        }
        platform::fs::UniqueFd fd(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) return Fail(platform::SysError("open", name, errno));
        if (auto st = dir(fd.Get(), inode, depth + 1); !st) return st;
        // Owner access stays so that the tree can be read and removed.
        if (::fchmod(fd.Get(), perm | 0700) != 0) {
          return Fail(platform::SysError("chmod", name, errno));
        }
        return Ok();
      }
      case SQFS_INODE_FILE:
      case SQFS_INODE_EXT_FILE:
        return file(parent, name, inode, perm);
      case SQFS_INODE_SLINK:
      case SQFS_INODE_EXT_SLINK: {
        const auto size = inode->base.type == SQFS_INODE_SLINK ? inode->data.slink.target_size
                                                               : inode->data.slink_ext.target_size;
        const std::string target(reinterpret_cast<const char*>(inode->extra), size);
        if (target.empty() || target.find('\0') != std::string::npos) {
          return Fail(platform::Errorf("bad link target of {}", name));
        }
        if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) {
          return Fail(platform::SysError("symlink", name, errno));
        }
        return Ok();
      }
      default:
        return Ok();  // device nodes, FIFOs and sockets are not made
    }
  }

  Status file(int parent, const std::string& name, const sqfs_inode_generic_t* inode, mode_t perm) {
    sqfs_u64 size = 0;
    if (int rc = sqfs_inode_get_file_size(inode, &size); rc != 0) {
      return sqfsFail("file size", rc);
    }
    platform::fs::UniqueFd fd(
        ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Fail(platform::SysError("create", name, errno));
    for (sqfs_u64 off = 0; off < size;) {
      const auto want = static_cast<sqfs_u32>(std::min<sqfs_u64>(buf_.size(), size - off));
      const sqfs_s32 n = sqfs_data_reader_read(data_, inode, off, buf_.data(), want);
      if (n < 0) return sqfsFail(name, n);
      if (n == 0) return Fail(platform::Errorf("{}: short file data", name));
      for (sqfs_s32 done = 0; done < n;) {
        const ssize_t w = ::write(fd.Get(), buf_.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(platform::SysError("write", name, errno));
        }
        done += static_cast<sqfs_s32>(w);
      }
      off += static_cast<sqfs_u64>(n);
    }
    if (::fchmod(fd.Get(), perm) != 0) return Fail(platform::SysError("chmod", name, errno));
    return Ok();
  }

  sqfs_dir_reader_t* dirs_;
  sqfs_data_reader_t* data_;
  std::vector<char> buf_;
  std::set<sqfs_u32> seen_;
};

}  // namespace

Status unpackSquashfs(const std::string& path, uint64_t offset, const std::string& dest) {
  sqfs_file_t* inner = sqfs_open_file(path.c_str(), SQFS_FILE_OPEN_READ_ONLY);
  if (inner == nullptr) return Fail(platform::SysError("open", path, errno ? errno : EIO));
  auto* wrapped = new offsetFile{};
  wrapped->inner = inner;
  wrapped->offset = offset;
  wrapped->file.base.destroy = destroyOffsetFile;
  wrapped->file.read_at = readAt;
  wrapped->file.write_at = writeAt;
  wrapped->file.get_size = sizeOf;
  wrapped->file.truncate = truncateFile;
  std::unique_ptr<sqfs_file_t, sqfsDestroy<sqfs_file_t>> file(&wrapped->file);

  sqfs_super_t super{};
  if (int rc = sqfs_super_read(&super, file.get()); rc != 0) return sqfsFail("superblock", rc);
  sqfs_compressor_config_t cfg{};
  if (int rc = sqfs_compressor_config_init(&cfg, static_cast<SQFS_COMPRESSOR>(super.compression_id),
                                           super.block_size, SQFS_COMP_FLAG_UNCOMPRESS);
      rc != 0) {
    return sqfsFail("compressor", rc);
  }
  sqfs_compressor_t* raw_cmp = nullptr;
  if (int rc = sqfs_compressor_create(&cfg, &raw_cmp); rc != 0) return sqfsFail("compressor", rc);
  std::unique_ptr<sqfs_compressor_t, sqfsDestroy<sqfs_compressor_t>> cmp(raw_cmp);

  std::unique_ptr<sqfs_dir_reader_t, sqfsDestroy<sqfs_dir_reader_t>> dirs(
      sqfs_dir_reader_create(&super, cmp.get(), file.get(), 0));
  std::unique_ptr<sqfs_data_reader_t, sqfsDestroy<sqfs_data_reader_t>> data(
      sqfs_data_reader_create(file.get(), super.block_size, cmp.get(), 0));
  if (!dirs || !data) return Fail("squashfs reader: out of memory");
  if (!fragmentTableFits(super, file->get_size(file.get()))) {
    return Fail(platform::Errorf("fragment table: {} entries do not fit in the image",
                                 super.fragment_entry_count));
  }
  if (int rc = sqfs_data_reader_load_fragment_table(data.get(), &super); rc != 0) {
    return sqfsFail("fragment table", rc);
  }
  sqfs_inode_generic_t* raw_root = nullptr;
  if (int rc = sqfs_dir_reader_get_root_inode(dirs.get(), &raw_root); rc != 0) {
    return sqfsFail("root inode", rc);
  }
  inodePtr root(raw_root);
  if (root->base.type != SQFS_INODE_DIR && root->base.type != SQFS_INODE_EXT_DIR) {
    return Fail("root is not a directory");
  }
  if (::mkdir(dest.c_str(), 0700) != 0) return Fail(platform::SysError("mkdir", dest, errno));
  platform::fs::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(platform::SysError("open", dest, errno));
  unpacker u(dirs.get(), data.get(), super.block_size);
  if (auto st = u.dir(fd.Get(), root.get(), 0); !st) return st;
  (void)::fchmod(fd.Get(), (root->base.mode & 0777) | 0700);
  return Ok();
}

Status extractAppImage(const std::string& path, const std::string& dest) {
  auto offset = squashfsOffset(path);
  if (!offset) return Fail(offset.error());
  return unpackSquashfs(path, *offset, dest);
}

}  // namespace vendaro::appimage

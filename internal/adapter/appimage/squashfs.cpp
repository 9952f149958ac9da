#include "internal/adapter/appimage/squashfs.hpp"

#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/meta_reader.h>
#include <sqfs/super.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/adapter/appimage/elf.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr sqfs_u64 kAbsent = ~sqfs_u64(0);
constexpr sqfs_u64 kMetaBlockSize = 8192;
// Entries of a fragment or id table held by one metadata block, and the least a metadata
// block takes in the file (its header and one byte) besides its 8-byte index slot.
constexpr sqfs_u64 kFragmentsPerBlock = kMetaBlockSize / 16;
constexpr sqfs_u64 kIdsPerBlock = kMetaBlockSize / 4;
constexpr sqfs_u64 kLeastMetaBlock = 3 + 8;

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

platform::Error sqfsError(std::string_view what, int rc) {
  return platform::Errorf("{}: {}", what, sqfsText(rc));
}

sqfs_u64 ceilDiv(sqfs_u64 a, sqfs_u64 b) { return a / b + (a % b != 0 ? 1 : 0); }

// A table of count entries whose index starts at start: the index and the least its
// metadata blocks take must fit into the image.
bool tableFits(sqfs_u64 start, sqfs_u64 count, sqfs_u64 per_block, sqfs_u64 used) {
  if (count == 0) return true;
  if (start == kAbsent || start >= used) return false;
  const sqfs_u64 blocks = ceilDiv(count, per_block);
  return blocks <= used / kLeastMetaBlock && blocks * 8 <= used - start;
}

// Every table the readers load is sized from the superblock: check it against the file
// before a byte of it is allocated.
Status checkTables(const sqfs_super_t& s, sqfs_u64 file_size) {
  auto bad = [](std::string_view what) {
    return Fail(platform::Errorf("superblock: {} beyond the end of the image", what));
  };
  if (s.bytes_used > file_size) return bad("bytes used");
  const sqfs_u64 used = s.bytes_used;
  if (s.inode_table_start >= used) return bad("inode table");
  if (s.directory_table_start >= used || s.directory_table_start < s.inode_table_start) {
    return bad("directory table");
  }
  // Each fragment has a block of its own of at least one byte.
  if (s.fragment_entry_count > used ||
      !tableFits(s.fragment_table_start, s.fragment_entry_count, kFragmentsPerBlock, used)) {
    return bad("fragment table");
  }
  if (!tableFits(s.id_table_start, s.id_count, kIdsPerBlock, used)) return bad("id table");
  return Ok();
}

squashNode::kind kindOf(int type) {
  switch (type) {
    case SQFS_INODE_DIR:
    case SQFS_INODE_EXT_DIR:
      return squashNode::dir;
    case SQFS_INODE_FILE:
    case SQFS_INODE_EXT_FILE:
      return squashNode::file;
    case SQFS_INODE_SLINK:
    case SQFS_INODE_EXT_SLINK:
      return squashNode::link;
    default:
      return squashNode::other;
  }
}

platform::Error notFound(const std::vector<std::string>& path) {
  return platform::SysError("lookup", platform::Join(path, "/"), ENOENT);
}

// Little-endian fields of an on-disk inode, read before libsquashfs sizes its buffers by them.
sqfs_u64 le(const unsigned char* p, int bytes) {
  sqfs_u64 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The longest link target a file system can hold (PATH_MAX).
constexpr sqfs_u64 kMaxLinkTarget = 4096;
// The longest name an entry of the image can have.
constexpr sqfs_u64 kMaxName = 256;

bool plainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

struct squashImage::impl {
  // Work done on this image so far (see kMaxWork).
  uint64_t work_ = 0;
  Status charge() {
    if (work_ >= kMaxWork) {
      static const platform::Error err("image: more work than its reading is allowed");
      return Fail(err);
    }
    if (++work_ == kMaxWork) {
      platform::Logger::Default()->Info(
          "appimage image too costly to read; the rest reads as "
          "missing",
          {{"limit", static_cast<int64_t>(kMaxWork)}});
    }
    return Ok();
  }

  std::unique_ptr<sqfs_file_t, sqfsDestroy<sqfs_file_t>> file;
  sqfs_super_t super{};
  std::unique_ptr<sqfs_compressor_t, sqfsDestroy<sqfs_compressor_t>> cmp;
  std::unique_ptr<sqfs_meta_reader_t, sqfsDestroy<sqfs_meta_reader_t>> inodes;
  std::unique_ptr<sqfs_meta_reader_t, sqfsDestroy<sqfs_meta_reader_t>> dirs;
  std::unique_ptr<sqfs_data_reader_t, sqfsDestroy<sqfs_data_reader_t>> data;

  // The inode's variable part (a file's block list, a link's target, a directory's index)
  // is allocated from a size the inode states: check it against the image first. Every
  // data block of a file takes at least a byte of the image, a link target is a path.
  Status checkInode(sqfs_u64 block, size_t offset) {
    unsigned char raw[56] = {};
    if (int rc = sqfs_meta_reader_seek(inodes.get(), super.inode_table_start + block, offset);
        rc != 0) {
      return Fail(sqfsError("read inode", rc));
    }
    if (int rc = sqfs_meta_reader_read(inodes.get(), raw, 16); rc != 0) {
      return Fail(sqfsError("read inode", rc));
    }
    const auto type = le(raw, 2);
    const unsigned char* body = raw + 16;
    auto more = [&](size_t n) { return sqfs_meta_reader_read(inodes.get(), raw + 16, n); };
    sqfs_u64 blocks = 0, links = 0, index = 0;
    bool has_fragment = false;
    sqfs_u64 size = 0;
    switch (type) {
      case SQFS_INODE_FILE:
        if (int rc = more(16); rc != 0) return Fail(sqfsError("read inode", rc));
        has_fragment = le(body + 4, 4) != 0xFFFFFFFFu;
        size = le(body + 12, 4);
        break;
      case SQFS_INODE_EXT_FILE:
        if (int rc = more(40); rc != 0) return Fail(sqfsError("read inode", rc));
        size = le(body + 8, 8);
        has_fragment = le(body + 28, 4) != 0xFFFFFFFFu;
        break;
      case SQFS_INODE_SLINK:
      case SQFS_INODE_EXT_SLINK:
        if (int rc = more(8); rc != 0) return Fail(sqfsError("read inode", rc));
        links = le(body + 4, 4);
        break;
      case SQFS_INODE_EXT_DIR: {
        if (int rc = more(24); rc != 0) return Fail(sqfsError("read inode", rc));
        index = le(body + 16, 2);
        // Each entry of the directory's index carries a name, allocated from the length the
        // entry states: a name is at most kMaxName bytes.
        unsigned char entry[12], name[kMaxName];
        for (sqfs_u64 i = 0; i < index; ++i) {
          if (int rc = sqfs_meta_reader_read(inodes.get(), entry, sizeof entry); rc != 0) {
            return Fail(sqfsError("read inode", rc));
          }
          const sqfs_u64 length = le(entry + 8, 4) + 1;
          if (length > kMaxName) return Fail(platform::Error("read inode: sizes beyond the image"));
          if (int rc = sqfs_meta_reader_read(inodes.get(), name, length); rc != 0) {
            return Fail(sqfsError("read inode", rc));
          }
        }
        break;
      }
      default:
        return Ok();
    }
    if (super.block_size == 0) return Fail(platform::Error("read inode: no block size"));
    blocks = has_fragment ? size / super.block_size : ceilDiv(size, super.block_size);
    if (blocks > super.bytes_used || links > kMaxLinkTarget || index > super.bytes_used) {
      return Fail(platform::Error("read inode: sizes beyond the image"));
    }
    return Ok();
  }

  Result<inodePtr> readInode(sqfs_u64 ref) {
    if (auto st = charge(); !st) return Fail(st.error());
    const sqfs_u64 block = ref >> 16;
    const size_t offset = ref & 0xFFFF;
    if (auto st = checkInode(block, offset); !st) return Fail(st.error());
    sqfs_inode_generic_t* raw = nullptr;
    if (int rc = sqfs_meta_reader_read_inode(inodes.get(), &super, block, offset, &raw); rc != 0) {
      return Fail(sqfsError("read inode", rc));
    }
    return inodePtr(raw);
  }

  // Calls visit for each entry of the directory inode, with the reference of the entry's
  // inode, until it returns false.
  Status eachEntry(const sqfs_inode_generic_t* dir,
                   const std::function<bool(const sqfs_dir_entry_t&, sqfs_u64)>& visit) {
    if (kindOf(dir->base.type) != squashNode::dir) return Fail(platform::Error("not a directory"));
    sqfs_readdir_state_t state{};
    if (int rc = sqfs_readdir_state_init(&state, &super, dir); rc != 0) {
      return Fail(sqfsError("open directory", rc));
    }
    for (size_t n = 0;; ++n) {
      sqfs_dir_entry_t* raw = nullptr;
      sqfs_u64 ref = 0;
      const int rc = sqfs_meta_reader_readdir(dirs.get(), &state, &raw, nullptr, &ref);
      if (rc > 0) return Ok();
      if (rc < 0) return Fail(sqfsError("read directory", rc));
      std::unique_ptr<sqfs_dir_entry_t, sqfsFree<sqfs_dir_entry_t>> ent(raw);
      if (n >= kMaxEntries) return Fail(platform::Error("directory too large"));
      if (auto st = charge(); !st) return st;
      if (!visit(*ent, ref)) return Ok();
    }
  }

  // The entries of a directory, sorted by name, read once per directory. A name that could
  // not be one path component (empty, ".", "..", holding "/" or NUL), that is longer than a
  // name can be, or that repeats fails the listing: such a directory is refused whole. An
  // entry's 16-bit size lets a crafted listing state names of up to 64 KiB each: each name is
  // held to kMaxName as it is read, before a copy of it is made.
  struct indexed {
    std::string name;
    sqfs_u64 ref;
    squashNode::kind type;
  };
  std::unordered_map<sqfs_u64, std::shared_ptr<const std::vector<indexed>>> index_;
  size_t indexed_bytes_ = 0;
  // Memory the index takes at most; beyond it the index starts over.
  static constexpr size_t kMaxIndexedBytes = 32u << 20;
  // What one listing holds while it is read, with its names and the vector's slack, is
  // bounded by the count of its entries and the length of each name: one listing fits.
  static_assert(kMaxEntries * (2 * sizeof(indexed) + kMaxName + 1) <= kMaxIndexedBytes);

  Result<std::shared_ptr<const std::vector<indexed>>> directory(sqfs_u64 ref) {
    if (auto it = index_.find(ref); it != index_.end()) return it->second;
    auto inode = readInode(ref);
    if (!inode) return Fail(inode.error());
    auto out = std::make_shared<std::vector<indexed>>();
    std::optional<platform::Error> bad;
    auto st = eachEntry(inode->get(), [&](const sqfs_dir_entry_t& e, sqfs_u64 child) {
      const size_t length = e.size + 1u;
      if (length > kMaxName) {
        bad = platform::Errorf("read directory: entry name of {} bytes is longer than a name",
                               length);
        return false;
      }
      std::string name(reinterpret_cast<const char*>(e.name), length);
      if (!plainEntryName(name)) {
        bad = platform::Errorf("read directory: invalid entry name {}", platform::QuoteCut(name));
        return false;
      }
      out->push_back({std::move(name), child, kindOf(e.type)});
      return true;
    });
    if (!st) return Fail(st.error());
    if (bad) return Fail(*bad);
    std::sort(out->begin(), out->end(),
              [](const indexed& a, const indexed& b) { return a.name < b.name; });
    for (size_t i = 1; i < out->size(); ++i) {
      if ((*out)[i].name == (*out)[i - 1].name) {
        return Fail(platform::Errorf("read directory: entry name {} repeats",
                                     platform::QuoteCut((*out)[i].name)));
      }
    }
    size_t bytes = sizeof(*out);
    for (const auto& e : *out) bytes += sizeof(e) + e.name.capacity();
    if (indexed_bytes_ + bytes > kMaxIndexedBytes) {
      index_.clear();
      indexed_bytes_ = 0;
    }
    indexed_bytes_ += bytes;
    index_.emplace(ref, out);
    return std::shared_ptr<const std::vector<indexed>>(std::move(out));
  }

  // The entry name of the directory at ref, looked up in its index.
  Result<found> child(const found& dir, const std::string& name,
                      const std::vector<std::string>& path) {
    if (dir.type != squashNode::dir) return Fail(notFound(path));
    if (auto st = charge(); !st) return Fail(st.error());
    auto entries = directory(dir.ref);
    if (!entries) return Fail(entries.error());
    auto it = std::lower_bound((*entries)->begin(), (*entries)->end(), name,
                               [](const indexed& e, const std::string& n) { return e.name < n; });
    if (it == (*entries)->end() || it->name != name) return Fail(notFound(path));
    return found{it->ref, it->type};
  }

  // The reference of the inode at path: each directory on the way is looked up in its index.
  Result<sqfs_u64> lookupRef(const std::vector<std::string>& path) {
    found at{super.root_inode_ref, squashNode::dir};
    for (const auto& name : path) {
      auto next = child(at, name, path);
      if (!next) return Fail(next.error());
      at = *next;
    }
    return at.ref;
  }

  Result<inodePtr> lookup(const std::vector<std::string>& path) {
    auto ref = lookupRef(path);
    if (!ref) return Fail(ref.error());
    auto cur = readInode(*ref);
    if (!cur && path.empty()) return Fail(platform::Wrap("root inode", cur.error()));
    return cur;
  }
};

squashImage::squashImage(std::unique_ptr<impl> p) : p_(std::move(p)) {}
squashImage::~squashImage() = default;

Result<std::unique_ptr<squashImage>> squashImage::open(const std::string& path, uint64_t offset) {
  auto p = std::make_unique<impl>();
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
  p->file.reset(&wrapped->file);

  if (int rc = sqfs_super_read(&p->super, p->file.get()); rc != 0) {
    return Fail(sqfsError("superblock", rc));
  }
  if (auto st = checkTables(p->super, sizeOf(p->file.get())); !st) return Fail(st.error());
  sqfs_compressor_config_t cfg{};
  if (int rc =
          sqfs_compressor_config_init(&cfg, static_cast<SQFS_COMPRESSOR>(p->super.compression_id),
                                      p->super.block_size, SQFS_COMP_FLAG_UNCOMPRESS);
      rc != 0) {
    return Fail(sqfsError("compressor", rc));
  }
  sqfs_compressor_t* raw_cmp = nullptr;
  if (int rc = sqfs_compressor_create(&cfg, &raw_cmp); rc != 0) {
    return Fail(sqfsError("compressor", rc));
  }
  p->cmp.reset(raw_cmp);
  p->inodes.reset(sqfs_meta_reader_create(p->file.get(), p->cmp.get(), p->super.inode_table_start,
                                          p->super.directory_table_start));
  p->dirs.reset(sqfs_meta_reader_create(p->file.get(), p->cmp.get(), p->super.directory_table_start,
                                        p->super.bytes_used));
  p->data.reset(sqfs_data_reader_create(p->file.get(), p->super.block_size, p->cmp.get(), 0));
  if (!p->inodes || !p->dirs || !p->data)
    return Fail(platform::Error("squashfs reader: out of memory"));
  if (int rc = sqfs_data_reader_load_fragment_table(p->data.get(), &p->super); rc != 0) {
    return Fail(sqfsError("fragment table", rc));
  }
  auto root = p->lookup({});
  if (!root) return Fail(root.error());
  if (kindOf((*root)->base.type) != squashNode::dir) {
    return Fail(platform::Error("root is not a directory"));
  }
  return std::unique_ptr<squashImage>(new squashImage(std::move(p)));
}

Result<squashNode> squashImage::stat(const std::vector<std::string>& path) {
  auto ref = p_->lookupRef(path);
  if (!ref) return Fail(ref.error());
  auto node = stat(found{*ref, squashNode::other});
  if (!node && path.empty()) return Fail(platform::Wrap("root inode", node.error()));
  return node;
}

Result<squashNode> squashImage::stat(const found& at) {
  auto inode = p_->readInode(at.ref);
  if (!inode) return Fail(inode.error());
  const sqfs_inode_generic_t& in = **inode;
  squashNode node;
  node.type = kindOf(in.base.type);
  if (node.type == squashNode::file) {
    sqfs_u64 size = 0;
    if (int rc = sqfs_inode_get_file_size(&in, &size); rc != 0) {
      return Fail(sqfsError("file size", rc));
    }
    node.size = size;
  } else if (node.type == squashNode::link) {
    const auto size = in.base.type == SQFS_INODE_SLINK ? in.data.slink.target_size
                                                       : in.data.slink_ext.target_size;
    node.target.assign(reinterpret_cast<const char*>(in.extra), size);
  }
  return node;
}

squashImage::found squashImage::root() const { return {p_->super.root_inode_ref, squashNode::dir}; }

Result<squashImage::found> squashImage::child(const found& dir, const std::string& name) {
  return p_->child(dir, name, {name});
}

Result<std::vector<squashImage::dirEntry>> squashImage::list(const std::vector<std::string>& path) {
  auto ref = p_->lookupRef(path);
  if (!ref) return Fail(ref.error());
  auto dir = p_->directory(*ref);
  if (!dir) return Fail(dir.error());
  std::vector<dirEntry> out;
  out.reserve((*dir)->size());
  for (const auto& e : **dir) out.push_back({e.name, e.type});
  return out;
}

Result<std::string> squashImage::read(const std::vector<std::string>& path, uint64_t limit) {
  const std::string name = platform::Join(path, "/");
  auto inode = p_->lookup(path);
  if (!inode) return Fail(inode.error());
  if (kindOf((*inode)->base.type) != squashNode::file) {
    return Fail(platform::SysError("read", name, EINVAL));
  }
  sqfs_u64 size = 0;
  if (int rc = sqfs_inode_get_file_size(inode->get(), &size); rc != 0) {
    return Fail(sqfsError("file size", rc));
  }
  if (size > limit) return Fail(platform::SysError("read", name, EFBIG));
  std::string out(size, '\0');
  for (sqfs_u64 off = 0; off < size;) {
    const auto want = static_cast<sqfs_u32>(std::min<sqfs_u64>(1u << 20, size - off));
    const sqfs_s32 n =
        sqfs_data_reader_read(p_->data.get(), inode->get(), off, out.data() + off, want);
    if (n < 0) return Fail(sqfsError(name, n));
    if (n == 0) return Fail(platform::Errorf("{}: short file data", name));
    off += static_cast<sqfs_u64>(n);
  }
  return out;
}

Result<std::unique_ptr<squashImage>> openAppImage(const std::string& path) {
  auto offset = squashfsOffset(path);
  if (!offset) return Fail(offset.error());
  return squashImage::open(path, *offset);
}

}  // namespace vendaro::appimage

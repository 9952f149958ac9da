#include "internal/adapter/appimage/squashfs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/appimage/elf.hpp"
#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/image_test.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Write;

class SquashfsTest : public testing::BackendTest {};

TEST_F(SquashfsTest, TheImageIsReadInPlace) {
  const std::string tree = fs::Join(root_, "tree");
  Write(fs::Join(tree, "usr/bin/tool"), "binary", 0755);
  Write(fs::Join(tree, "usr/share/doc/readme"), std::string(300000, 'r'), 0640);
  ASSERT_EQ(::symlink("usr/bin/tool", fs::Join(tree, "AppRun").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", fs::Join(tree, "abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../x", fs::Join(tree, "usr/up").c_str()), 0);
  ASSERT_EQ(::mkfifo(fs::Join(tree, "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, "empty"), 0755));
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image, "zsync|https://h/x.zsync");

  auto offset = squashfsOffset(image);
  ASSERT_TRUE(offset) << ErrText(offset);
  EXPECT_EQ(*offset, testing::ElfStub("zsync|https://h/x.zsync").size());

  auto t = imageTree::open(image);
  ASSERT_TRUE(t) << ErrText(t);
  EXPECT_EQ(t->read("AppRun", 100).value(), "binary");
  EXPECT_EQ(t->read("usr/share/doc/readme", 1 << 20).value().size(), 300000u);
  auto big = t->read("usr/share/doc/readme", 1000);  // refused before it is read
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().SysErrno(), EFBIG);
  EXPECT_EQ(t->resolve("usr/../AppRun"), "usr/bin/tool");
  // Links never lead out of the image, special files are never read.
  EXPECT_FALSE(t->exists("abs"));
  EXPECT_FALSE(t->exists("usr/up"));
  EXPECT_TRUE(t->exists("fifo"));
  EXPECT_FALSE(t->read("fifo", 100));
  EXPECT_TRUE(t->isDir("empty"));
  std::vector<std::string> names;
  for (const auto& e : t->list("")) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_THAT(names, ::testing::ElementsAre("AppRun", "abs", "empty/", "fifo", "usr/"));
  // Nothing was written beside the image.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 4u) << "home, tree, image, state.db";
}

TEST_F(SquashfsTest, NotAnAppImage) {
  const std::string f = fs::Join(root_, "f");
  Write(f, "#!/bin/sh\n");
  EXPECT_EQ(ErrText(imageTree::open(f)), "not an ELF file");
  Write(f, testing::ElfStub("") + std::string(200, 'z'));
  EXPECT_THAT(ErrText(imageTree::open(f)), HasSubstr("superblock: "));
}

// Table sizes that the superblock claims are checked against the image before anything is
// allocated for them.
TEST_F(SquashfsTest, TableSizesBeyondTheImageAreRefused) {
  const std::string tree = fs::Join(root_, "tree");
  Write(fs::Join(tree, "a"), "a");
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image);
  const std::string good = fs::ReadFile(image).value();
  const size_t super = testing::ElfStub("").size();
  struct Case {
    size_t field;  // offset in the superblock
    uint64_t value;
    int width;
    std::string want;
  } cases[] = {
      {16, 838860801, 4, "fragment table beyond the end of the image"},
      {26, 65535, 2, "id table beyond the end of the image"},
      {40, uint64_t(1) << 40, 8, "bytes used beyond the end of the image"},
      {64, uint64_t(1) << 40, 8, "inode table beyond the end of the image"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    testing::PutLE(bad, super + c.field, c.value, c.width);
    Write(image, bad);
    EXPECT_THAT(ErrText(imageTree::open(image)), HasSubstr(c.want)) << c.field;
  }
}

// The superblock's fragment count sizes a table that libsquashfs allocates whole before
// reading it; a count the image cannot hold must fail before that, not exhaust memory.
TEST_F(SquashfsTest, AFragmentCountTheImageCannotHoldIsRefused) {
  const std::string tree = fs::Join(root_, "tree");
  Write(fs::Join(tree, "a"), "small file, kept in a fragment");
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image);
  auto bytes = fs::ReadFile(image);
  ASSERT_TRUE(bytes);
  const size_t super = testing::ElfStub("").size();
  testing::PutLE(*bytes, super + 16, 0xffff0001, 4);  // fragment_entry_count
  Write(image, *bytes);

  EXPECT_EQ(ErrText(imageTree::open(image)),
            "superblock: fragment table beyond the end of the image");
}

// An inode's sizes (a file's block list, a link's target) size what libsquashfs allocates for
// it: an inode claiming a 2 TiB file in a small image fails before that.
TEST_F(SquashfsTest, AnInodeClaimingMoreThanTheImageHoldsIsRefused) {
  const std::string tree = fs::Join(root_, "tree");
  constexpr uint64_t kSize = 0x12345;
  Write(fs::Join(tree, "a"), std::string(kSize, 'a'));
  // A second link makes mksquashfs write an extended file inode, with a 64-bit size.
  ASSERT_EQ(::link(fs::Join(tree, "a").c_str(), fs::Join(tree, "b").c_str()), 0);
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image, "", {"-noI"});  // inodes stored as they are
  std::string bytes = fs::ReadFile(image).value();
  const size_t super = testing::ElfStub("").size();
  ASSERT_EQ(imageTree::open(image)->read("b", 1 << 20).value().size(), kSize);

  // The extended file inode: type 9, its 64-bit size 24 bytes after the type.
  std::string size_field(8, '\0');
  testing::PutLE(size_field, 0, kSize, 8);
  size_t at = bytes.find(size_field, super);
  while (at != std::string::npos && !(bytes[at - 24] == 9 && bytes[at - 23] == 0)) {
    at = bytes.find(size_field, at + 1);
  }
  ASSERT_NE(at, std::string::npos);
  testing::PutLE(bytes, at, uint64_t(1) << 41, 8);
  Write(image, bytes);

  auto sq = openAppImage(image);
  ASSERT_TRUE(sq) << ErrText(sq);
  EXPECT_EQ(ErrText((*sq)->stat({"a"})), "read inode: sizes beyond the image");
  EXPECT_FALSE(imageTree::open(image)->exists("b"));
}

// The index of a large directory names a listing block per entry, and libsquashfs allocates
// each name at the length the entry states: an entry claiming a 2 GiB name fails before that.
TEST_F(SquashfsTest, ADirectoryIndexNameLongerThanANameIsRefused) {
  const std::string tree = fs::Join(root_, "tree");
  for (int i = 0; i < 2000; ++i) Write(fs::Join(tree, fmt::format("d/entry-{:04}", i)), "");
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image, "", {"-noI"});  // inodes stored as they are
  std::string bytes = fs::ReadFile(image).value();
  const size_t super = testing::ElfStub("").size();
  ASSERT_TRUE(imageTree::open(image)->exists("d/entry-1999"));

  // An index entry: its name's length less one, then the name; the directory listing itself
  // stays compressed, so a name read as it is belongs to the index.
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  size_t at = bytes.find("entry-", super);
  while (at != std::string::npos && !(at >= super + 4 && le32(at - 4) == 9)) {
    at = bytes.find("entry-", at + 1);
  }
  ASSERT_NE(at, std::string::npos);
  testing::PutLE(bytes, at - 4, 0x7fffffff, 4);
  Write(image, bytes);

  auto sq = openAppImage(image);
  ASSERT_TRUE(sq) << ErrText(sq);
  EXPECT_EQ(ErrText((*sq)->stat({"d", "entry-0001"})), "read inode: sizes beyond the image");
}

// A directory entry states its name's length in 16 bits and libsquashfs reads a name of any
// length stated: a name longer than an entry name can be fails the listing as it is read.
// Patched in after the image was made: the first entry's length takes in the next entry,
// whose header is overwritten with letters, so that the name read is one plain component.
TEST_F(SquashfsTest, EntryNamesLongerThanANameAreRefused) {
  struct Case {
    size_t first, second;  // the two names as made; the name read is first + 8 + second long
    bool refused;
  } cases[] = {{247, 1, false}, {247, 2, true}, {247, 247, true}};
  for (const auto& c : cases) {
    const std::string first(c.first, 'a'), second(c.second, 'b');
    const std::string patched = first + std::string(8, 'h') + second;
    SCOPED_TRACE(patched.size());
    const std::string tree = fs::Join(root_, fmt::format("tree-{}", patched.size()));
    Write(fs::Join(tree, "d/" + first), "");
    Write(fs::Join(tree, "d/" + second), "");
    const std::string image = fs::Join(root_, "x.AppImage");
    testing::MakeAppImage(tree, image, "", {"-noI", "-noD", "-noF", "-noX"});  // all as it is
    std::string bytes = fs::ReadFile(image).value();
    const size_t at = bytes.find(first);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(first, at + 1), std::string::npos);
    ASSERT_EQ(bytes.substr(at + first.size() + 8, second.size()), second);
    testing::PutLE(bytes, at - 2, patched.size() - 1, 2);
    bytes.replace(at + first.size(), 8, 8, 'h');
    Write(image, bytes);

    auto sq = openAppImage(image);
    ASSERT_TRUE(sq) << ErrText(sq);
    auto listing = (*sq)->list({"d"});
    if (c.refused) {
      EXPECT_EQ(ErrText(listing),
                fmt::format("read directory: entry name of {} bytes is longer than a name",
                            patched.size()));
      EXPECT_FALSE((*sq)->stat({"d", patched}));
    } else {
      ASSERT_TRUE(listing) << ErrText(listing);
      ASSERT_EQ(listing->size(), 1u);
      EXPECT_EQ((*listing)[0].name, patched);
      EXPECT_TRUE((*sq)->stat({"d", patched}));
    }
  }
}

// Images whose entry names hold "/" or "..", or repeat with a link beside them: each
// directory that holds such a name fails to list, and nothing a listing or a walk gives
// leaves the image.
TEST(SquashfsNames, NamesThatAreNoPlainNameAreRefused) {
  const std::string corpus = "../../../fuzz/corpus/squashfs";
  size_t images = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    if (!file.path().filename().string().starts_with("sqfs-escape-")) continue;
    ++images;
    SCOPED_TRACE(file.path().string());
    auto image = squashImage::open(file.path().string(), 0);
    if (!image) continue;
    const imageTree tree(std::shared_ptr<squashImage>(std::move(*image)));
    auto plain = [](const std::string& path) {
      for (const auto& name : platform::Split(path, "/")) {
        if (name.empty() || name == "." || name == "..") return false;
      }
      return true;
    };
    for (const auto& e : tree.list("")) EXPECT_TRUE(plain(e.path)) << e.path;
    tree.walk("", [&](const imageTree::entry& e) {
      EXPECT_TRUE(plain(e.path)) << e.path;
      if (auto r = tree.resolve(e.path)) {
        EXPECT_TRUE(plain(*r)) << *r;
      }
      return true;
    });
  }
  EXPECT_EQ(images, 5u);
}

}  // namespace
}  // namespace vendaro::appimage

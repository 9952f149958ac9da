#include "internal/adapter/appimage/squashfs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/adapter/appimage/elf.hpp"
#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/image_test.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Write;

class SquashfsTest : public testing::BackendTest {};

TEST_F(SquashfsTest, TheUnpackedTreeMatchesTheImageWithoutSpecialFiles) {
  const std::string tree = fs::Join(root_, "tree");
  Write(fs::Join(tree, "usr/bin/tool"), "binary", 0755);
  Write(fs::Join(tree, "usr/share/doc/readme"), std::string(300000, 'r'), 0640);
  Write(fs::Join(tree, "suid"), "s", 0644);
  ASSERT_EQ(::chmod(fs::Join(tree, "suid").c_str(), 04755), 0);
  ASSERT_EQ(::symlink("usr/bin/tool", fs::Join(tree, "AppRun").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", fs::Join(tree, "abs").c_str()), 0);
  ASSERT_EQ(::mkfifo(fs::Join(tree, "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, "empty"), 0755));
  const std::string image = fs::Join(root_, "x.AppImage");
  testing::MakeAppImage(tree, image, "zsync|https://h/x.zsync");

  auto offset = squashfsOffset(image);
  ASSERT_TRUE(offset) << ErrText(offset);
  EXPECT_EQ(*offset, testing::ElfStub("zsync|https://h/x.zsync").size());

  const std::string out = fs::Join(root_, "out");
  ASSERT_TRUE(extractAppImage(image, out)) << ErrText(extractAppImage(image, out + "2"));
  EXPECT_EQ(fs::ReadFile(fs::Join(out, "usr/bin/tool")).value(), "binary");
  EXPECT_EQ(fs::ReadFile(fs::Join(out, "usr/share/doc/readme")).value().size(), 300000u);
  struct stat st;
  ASSERT_EQ(::stat(fs::Join(out, "usr/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(fs::Join(out, "usr/share/doc/readme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(fs::Join(out, "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id bits dropped
  char target[256] = {};
  ASSERT_GT(::readlink(fs::Join(out, "abs").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/passwd");  // kept as written, never followed
  EXPECT_TRUE(Exists(fs::Join(out, "AppRun")));
  EXPECT_TRUE(Exists(fs::Join(out, "empty")));
  EXPECT_FALSE(Exists(fs::Join(out, "fifo")));
}

TEST_F(SquashfsTest, NotAnAppImage) {
  const std::string f = fs::Join(root_, "f");
  Write(f, "#!/bin/sh\n");
  EXPECT_EQ(ErrText(extractAppImage(f, fs::Join(root_, "o1"))), "not an ELF file");
  Write(f, testing::ElfStub("") + std::string(200, 'z'));
  EXPECT_THAT(ErrText(extractAppImage(f, fs::Join(root_, "o2"))), HasSubstr("superblock: "));
  EXPECT_FALSE(Exists(fs::Join(root_, "o2")));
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

  const std::string out = fs::Join(root_, "out");
  EXPECT_EQ(ErrText(extractAppImage(image, out)),
            "fragment table: 4294901761 entries do not fit in the image");
  EXPECT_FALSE(Exists(out));
}

}  // namespace
}  // namespace vendaro::appimage

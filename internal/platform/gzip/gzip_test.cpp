/*
 * Tests the streaming gzip Reader, the limited Inflate and FileReader. Output must match whatever
 * the read size and however the members are laid out. Broken input must fail with its exact error
 * text, and the limit must hold to the byte.
 */
#include "internal/platform/gzip/gzip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/platform/gzip/testing.hpp"

namespace vendaro::platform::gzip {
namespace {

using testing::GzipMember;

// Everything the reader gives, read step bytes at a time.
Result<std::string> ReadAll(std::string_view data, size_t step) {
  // Open already reads and checks the first header, so "EOF", "unexpected EOF" for a short header,
  // and an invalid header come back from here rather than from Read.
  auto r = Reader::Open(std::make_unique<MemoryReader>(data));
  if (!r) return Fail(r.error());
  std::string out, chunk(step, '\0');
  while (true) {
    auto got = (*r)->Read(chunk.data(), chunk.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return out;
    out.append(chunk.data(), *got);
  }
}

// Text that does not compress away, larger than one input chunk once compressed.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  // A fixed pseudo-random sequence whose top byte fills each char. It gives the same bytes on
  // every run, and deflate finds little to shrink, so 300 KiB stays larger than the reader's 128
  // KiB input buffer.
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(Reader, MembersInOrderWhateverTheReadSize) {
  const std::string big = Noise(300 * 1024);
  struct Case {
    std::string name, data, want;
  };
  const std::vector<Case> cases = {
      {"one", GzipMember("hello"), "hello"},
      {"two", GzipMember("ab") + GzipMember("cd"), "abcd"},
      {"empty member", GzipMember("") + GzipMember("x"), "x"},
      {"beyond one input chunk", GzipMember(big) + GzipMember("tail"), big + "tail"},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 7 split the output inside members and across member boundaries. 256 KiB asks
    // for more than one input chunk's worth in a single call.
    for (size_t step : {size_t{1}, size_t{7}, size_t{256 * 1024}}) {
      auto got = ReadAll(c.data, step);
      ASSERT_TRUE(got) << c.name << " " << step << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name << " " << step;
    }
  }
}

TEST(Reader, BrokenInputIsAnError) {
  const std::string gz = GzipMember("some text to compress, some text to compress");
  std::string bad_crc = gz;
  // The gzip trailer ends with the CRC-32 and then the length, four bytes each, so size - 6 flips
  // a bit inside the CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_block = gz;
  bad_block[10] = 0x07;  // the first deflate block of a reserved type
  struct Case {
    std::string name, data, want;
  };
  // After the first member, any incomplete header counts as trailing garbage, so even a single
  // byte reads as an invalid header and not as "unexpected EOF". The reserved flag 0x20 falls in
  // the bits CheckHeader masks with 0xe0.
  const std::vector<Case> cases = {
      {"nothing", "", "EOF"},
      {"short header", "\x1f\x8b\x08", "unexpected EOF"},
      {"not gzip", "plain text, not gzip", "gzip: invalid header"},
      {"reserved flag", std::string("\x1f\x8b\x08\x20", 4) + gz.substr(4), "gzip: invalid header"},
      {"truncated", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"checksum", bad_crc, "gzip: invalid checksum"},
      {"bad block", bad_block, "gzip: invalid block type"},
      {"garbage after a member", gz + "junk at the end", "gzip: invalid header"},
      {"short garbage after a member", gz + "x", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.data, 4096);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.want) << c.name;
  }
}

TEST(Inflate, TheLimitHoldsToTheByte) {
  const std::string gz = GzipMember(std::string(1000, 'x'));
  EXPECT_EQ(Inflate(gz, 1000).value_or(""), std::string(1000, 'x'));
  auto over = Inflate(gz, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "gzip: content exceeds 999 bytes");
  const auto* too_large = As<TooLarge>(over.error());
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->limit, 999);
  EXPECT_EQ(Inflate("plain text, not gzip", 10).error().What(), "gzip: invalid header");
}

TEST(FileReader, ReadsTheFileToItsEnd) {
  char path[] = "/tmp/vendaro-gzip-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string gz = GzipMember("from a file");
  ASSERT_EQ(::write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
  ::unlink(path);
  // The file is already unlinked, but the open descriptor still reads it. The write left the
  // offset at the end, so it is rewound first.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto r = Reader::Open(std::make_unique<FileReader>(fd));
  ASSERT_TRUE(r) << r.error().What();
  std::string out(64, '\0');
  auto got = (*r)->Read(out.data(), out.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(out.substr(0, *got), "from a file");
  EXPECT_EQ((*r)->Read(out.data(), out.size()).value_or(99), 0u);

  // -1 is never an open descriptor, so read fails with EBADF, and its text comes through in the
  // "read: <cause>" form.
  FileReader closed(-1);
  char buf[4];
  auto err = closed.Read(buf, sizeof buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "read: bad file descriptor");
}

}  // namespace
}  // namespace vendaro::platform::gzip

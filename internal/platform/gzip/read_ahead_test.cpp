#include "internal/platform/gzip/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace vendaro::platform::gzip {
namespace {

// Gives its text in pieces of at most `step` bytes, then fails with `error` when one is set
// (else ends), and counts the calls made after that.
class Scripted : public ByteReader {
 public:
  Scripted(std::string text, size_t step, std::string error, std::atomic<int>* reads)
      : text_(std::move(text)), step_(step), error_(std::move(error)), reads_(reads) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++*reads_;
    if (at_ == text_.size()) {
      if (!error_.empty()) return Fail(Error(error_));
      return size_t{0};
    }
    const size_t take = std::min({n, step_, text_.size() - at_});
    text_.copy(buf, take, at_);
    at_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t step_, at_ = 0;
  std::string error_;
  std::atomic<int>* reads_;
};

std::string Text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST(ReadAhead, GivesTheStreamInOrderThenItsEndOrItsError) {
  struct Case {
    std::string name;
    size_t size, step, piece, pieces, read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 8, 16, 2, 8, ""},
      {"pieces smaller than the reads", 1000, 3, 5, 2, 64, ""},
      {"reads smaller than the pieces", 1000, 100, 64, 3, 7, ""},
      {"one piece ahead", 4096, 4096, 512, 1, 300, ""},
      {"an error after the bytes", 777, 50, 64, 4, 100, "read: input/output error"},
      {"an error at once", 0, 50, 64, 4, 100, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    std::atomic<int> reads = 0;
    const std::string text = Text(c.size);
    auto r = ReadAhead::Wrap(std::make_unique<Scripted>(text, c.step, c.error, &reads), c.piece,
                             c.pieces);
    std::string got, buf(c.read, '\0');
    Result<size_t> n;
    while ((n = r->Read(buf.data(), buf.size())) && *n > 0) got.append(buf.data(), *n);
    EXPECT_EQ(got, text) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().What();
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().What(), c.error) << c.name;
    }
    // The end, or the error, stays; the stream is not read past it.
    const int before = reads.load();
    auto again = r->Read(buf.data(), buf.size());
    EXPECT_EQ(again.has_value(), c.error.empty()) << c.name;
    EXPECT_EQ(reads.load(), before) << c.name;
  }
}

// A stream that never ends is read only as far as the pieces ahead, and the reader can go away
// in the middle of it.
TEST(ReadAhead, ReadsNoFurtherThanItsPiecesAhead) {
  class Endless : public ByteReader {
   public:
    explicit Endless(std::atomic<int>* reads) : reads_(reads) {}
    Result<size_t> Read(char* buf, size_t n) override {
      ++*reads_;
      std::fill(buf, buf + n, 'x');
      return n;
    }

   private:
    std::atomic<int>* reads_;
  };
  std::atomic<int> reads = 0;
  auto r = ReadAhead::Wrap(std::make_unique<Endless>(&reads), 64, 3);
  char buf[64];
  for (int i = 0; i < 10; ++i) ASSERT_EQ(r->Read(buf, sizeof buf).value_or(0), 64u);
  // Taking a piece frees its slot for the next: at most the pieces ahead were read beyond.
  EXPECT_LE(reads.load(), 10 + 3);
  r.reset();
  EXPECT_LE(reads.load(), 10 + 3);
}

}  // namespace
}  // namespace vendaro::platform::gzip

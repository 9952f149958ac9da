// Reading bytes in pieces, plain or through gzip (concatenated members included): catalogues
// too large to hold are inflated as they are parsed, small artifacts inflated whole up to a
// limit.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::platform::gzip {

// A byte stream read in pieces; 0 bytes means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Owns and closes a file descriptor. Errors: "read: <cause>".
class FileReader : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Bytes held by someone else, which outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Inflates a gzip stream of one or more members, reading its input 128 KiB at a time. Open
// checks the first member's header. Errors: "EOF" (no input at all), "unexpected EOF",
// "gzip: invalid header", "gzip: invalid checksum", "gzip: <zlib's message>".
class Reader : public ByteReader {
 public:
  static Result<std::unique_ptr<Reader>> Open(std::unique_ptr<ByteReader> in);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit Reader(std::unique_ptr<ByteReader> in);
  // Reads more compressed input; false at its end.
  Result<bool> Fill();
  // At a member boundary: the next member's header must follow, or the end.
  Result<bool> CheckHeader(bool first);

  std::unique_ptr<ByteReader> in_;
  std::vector<unsigned char> buf_;
  z_stream zs_{};
  bool input_done_ = false;
  bool member_end_ = false;
  bool done_ = false;
};

// Payload of the error of Inflate when the content is larger than its limit.
struct TooLarge {
  int64_t limit;
};

// The whole content of the gzip data, at most limit bytes: an error of Reader as it stands,
// or "gzip: content exceeds <limit> bytes" with TooLarge once it would grow past the limit.
Result<std::string> Inflate(std::string_view data, int64_t limit);

}  // namespace vendaro::platform::gzip

// Reading a file plain or through gzip (concatenated members included), in pieces.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::appstream {

// A byte stream read in pieces; 0 bytes means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual platform::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Owns and closes a file descriptor.
class FileReader : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  platform::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Inflates a gzip stream of one or more members. Open checks the first member's header.
class GzipReader : public ByteReader {
 public:
  static platform::Result<std::unique_ptr<GzipReader>> Open(std::unique_ptr<ByteReader> in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  platform::Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit GzipReader(std::unique_ptr<ByteReader> in);
  // Reads more compressed input; false at its end.
  platform::Result<bool> Fill();
  // At a member boundary: the next member's header must follow, or the end.
  platform::Result<bool> CheckHeader(bool first);

  std::unique_ptr<ByteReader> in_;
  std::vector<unsigned char> buf_;
  z_stream zs_{};
  bool input_done_ = false;
  bool member_end_ = false;
  bool done_ = false;
};

}  // namespace vendaro::appstream

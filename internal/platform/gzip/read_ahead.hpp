// Reading a stream ahead of its consumer on a thread of its own, so that what makes the bytes
// (inflating a catalogue) and what takes them (parsing it) run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/gzip/gzip.hpp"

namespace vendaro::platform::gzip {

// Gives the bytes of the stream it wraps, in order, and its first error in their place once the
// bytes before it are taken. The thread reads at most `pieces` pieces of `piece` bytes ahead, so
// the reader never holds more than that, whatever the stream inflates to; it stops when the
// stream ends or fails, or when the reader is destroyed, which waits for it. Without a thread
// to read on, the stream is read on the caller's.
class ReadAhead : public ByteReader {
 public:
  static std::unique_ptr<ByteReader> Wrap(std::unique_ptr<ByteReader> in, size_t piece = 256 << 10,
                                          size_t pieces = 4);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct Piece {
    std::vector<char> bytes;
    size_t size = 0;
    std::optional<Error> error;  // in place of bytes: the stream's failure
  };

  ReadAhead(std::unique_ptr<ByteReader> in, size_t piece, size_t pieces);
  void Run();

  std::unique_ptr<ByteReader> in_;
  std::vector<Piece> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;    // the piece being taken
  size_t filled_ = 0;  // pieces read and not yet taken whole
  size_t taken_ = 0;   // bytes of the head piece already taken
  bool stop_ = false;  // the reader goes away
  std::thread thread_;
};

}  // namespace vendaro::platform::gzip

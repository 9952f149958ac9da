/*
 * Byte sources and a gzip inflater built on zlib. Reader pulls compressed input from its
 * ByteReader into a 128 KiB buffer through Fill. It checks each member's fixed header with
 * CheckHeader before zlib parses it, and resets zlib between members, so concatenated members come
 * out as one stream. Inflate drains a Reader into a string under a size limit.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/gzip/gzip.hpp"

namespace vendaro::platform::gzip {

namespace {

constexpr size_t kInputChunk = 128 * 1024;

const Error& ErrHeader() {
  static const Error err("gzip: invalid header");
  return err;
}

}  // namespace

FileReader::~FileReader() { close(fd_); }

Result<size_t> FileReader::Read(char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // EINTR retries the read; any other failure keeps errno in the error.
    if (errno != EINTR) return Fail(Error::FromErrno("read: " + ErrnoText(errno), errno));
  }
}

Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  n = std::min(n, data_.size());
  std::copy_n(data_.data(), n, buf);
  data_.remove_prefix(n);
  return n;
}

Reader::Reader(std::unique_ptr<ByteReader> in) : in_(std::move(in)), buf_(kInputChunk) {}

Reader::~Reader() { inflateEnd(&zs_); }

Result<std::unique_ptr<Reader>> Reader::Open(std::unique_ptr<ByteReader> in) {
  std::unique_ptr<Reader> r(new Reader(std::move(in)));
  // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
  if (inflateInit2(&r->zs_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: out of memory");
  auto more = r->CheckHeader(true);
  if (!more) return Fail(more.error());
  return r;
}

Result<bool> Reader::Fill() {
  if (input_done_) return false;
  // Keep what inflate has not consumed yet at the front.
  if (zs_.avail_in > 0 && zs_.next_in != buf_.data()) {
    std::memmove(buf_.data(), zs_.next_in, zs_.avail_in);
  }
  // Fill is only called with fewer than 10 unconsumed bytes, so the buffer always has room, and a
  // read of 0 means the input has ended.
  const size_t have = zs_.avail_in;
  auto got = in_->Read(reinterpret_cast<char*>(buf_.data()) + have, buf_.size() - have);
  if (!got) return Fail(got.error());
  zs_.next_in = buf_.data();
  zs_.avail_in = static_cast<uInt>(have + *got);
  if (*got == 0) input_done_ = true;
  return *got > 0;
}

Result<bool> Reader::CheckHeader(bool first) {
  // The fixed part of a member header: magic, method deflate, flags without reserved bits.
  while (zs_.avail_in < 10) {
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  if (zs_.avail_in == 0) {
    if (first) return Fail("EOF");
    return false;  // the end after a complete member
  }
  // After a member, a partial header is trailing garbage and not a truncated stream.
  if (zs_.avail_in < 10) return Fail(first ? Error("unexpected EOF") : ErrHeader());
  const unsigned char* h = zs_.next_in;
  // The bytes are not consumed, because zlib parses the header itself; this check only makes
  // garbage fail as an invalid header.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) return Fail(ErrHeader());
  return true;
}

Result<size_t> Reader::Read(char* out, size_t n) {
  if (done_ || n == 0) return 0;
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(n);
  // Loops until at least one byte comes out, then returns that partial count rather than filling
  // all n.
  while (zs_.avail_out == n) {
    if (member_end_) {
      auto more = CheckHeader(false);
      if (!more) return Fail(more.error());
      if (!*more) {
        done_ = true;
        return 0;
      }
      // inflateReset keeps next_in and avail_in, so the next member starts from the input still
      // unconsumed.
      inflateReset(&zs_);
      member_end_ = false;
    }
    if (zs_.avail_in == 0) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("unexpected EOF");
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (input_done_ && zs_.avail_in == 0) return Fail("unexpected EOF");
    } else if (rc != Z_OK) {
      // zlib reports a trailer mismatch with a message naming a check, and that case maps to the
      // fixed checksum text.
      if (rc == Z_DATA_ERROR && zs_.msg != nullptr && std::strstr(zs_.msg, "check") != nullptr) {
        return Fail("gzip: invalid checksum");
      }
      return Fail(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "inflate failed"));
    }
  }
  return n - zs_.avail_out;
}

Result<std::string> Inflate(std::string_view data, int64_t limit) {
  auto reader = Reader::Open(std::make_unique<MemoryReader>(data));
  if (!reader) return Fail(reader.error());
  std::string out;
  std::string chunk(256 * 1024, '\0');
  while (true) {
    auto got = (*reader)->Read(chunk.data(), chunk.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return out;
    // Checked before appending, so out never exceeds limit. 1000 bytes against a limit of 999 fail
    // on the first read; against a limit of 1000 they succeed.
    if (static_cast<int64_t>(out.size() + *got) > limit) {
      return Fail(Error::WithPayload(fmt::format("gzip: content exceeds {} bytes", limit),
                                     TooLarge{limit}));
    }
    out.append(chunk.data(), *got);
  }
}

}  // namespace vendaro::platform::gzip

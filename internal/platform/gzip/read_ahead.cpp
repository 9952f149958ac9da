/*
 * A producer thread fills a ring of fixed-size pieces from the wrapped stream while Read drains
 * them in order. mu_ guards filled_ and stop_, and cv_ wakes either side when a piece is filled or
 * freed, or when the reader stops. The last piece filled, the end or an error, is never freed, so
 * the producer exits after writing it.
 */
#include "internal/platform/gzip/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vendaro::platform::gzip {

std::unique_ptr<ByteReader> ReadAhead::Wrap(std::unique_ptr<ByteReader> in, size_t piece,
                                            size_t pieces) {
  std::unique_ptr<ReadAhead> r(
      new ReadAhead(std::move(in), std::max<size_t>(piece, 1), std::max<size_t>(pieces, 1)));
  try {
    r->thread_ = std::thread([p = r.get()] { p->Run(); });
  } catch (const std::system_error&) {
    // Without a thread the ring goes unused: the wrapped stream is handed back to be read
    // directly, and r is destroyed with no thread to join.
    return std::move(r->in_);
  }
  return r;
}

ReadAhead::ReadAhead(std::unique_ptr<ByteReader> in, size_t piece, size_t pieces)
    : in_(std::move(in)), ring_(pieces) {
  for (auto& p : ring_) p.bytes.resize(piece);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::Run() {
  for (size_t tail = 0;; tail = (tail + 1) % ring_.size()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || filled_ < ring_.size(); });
      if (stop_) return;
    }
    // The slot at tail is free: only this thread writes it until it is counted as filled.
    Piece& p = ring_[tail];
    // The read runs without the lock, so Read can keep taking earlier pieces meanwhile.
    auto got = in_->Read(p.bytes.data(), p.bytes.size());
    p.size = got ? *got : 0;
    if (!got) p.error = got.error();
    const bool last = !got || *got == 0;
    {
      std::lock_guard lock(mu_);
      ++filled_;
    }
    cv_.notify_all();
    if (last) return;
  }
}

Result<size_t> ReadAhead::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return filled_ > 0; });
  Piece& p = ring_[head_];
  if (p.error) return Fail(*p.error);
  // The end, or an error, is the last piece and stays: every later call gives it again.
  if (p.size == 0) return size_t{0};
  lock.unlock();
  // Copying without the lock relies on the producer never writing a slot while filled_ counts it.
  const size_t take = std::min(n, p.size - taken_);
  std::memcpy(buf, p.bytes.data() + taken_, take);
  taken_ += take;
  if (taken_ == p.size) {
    taken_ = 0;
    head_ = (head_ + 1) % ring_.size();
    lock.lock();
    --filled_;
    lock.unlock();
    cv_.notify_all();
  }
  return take;
}

}  // namespace vendaro::platform::gzip

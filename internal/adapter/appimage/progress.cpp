// Progress reports of the backend's operations.
#include "internal/adapter/appimage/progress.hpp"

#include "internal/adapter/appimage/appimage.hpp"

namespace vendaro::appimage {

// Progress without a fraction reports 0.
void Adapter::progress(const std::string& operation_id, const std::string& text) const {
  progressAt(operation_id, 0, text);
}

void Adapter::progressAt(const std::string& operation_id, double fraction,
                         const std::string& text) const {
  // With no emitter, progress is silently dropped.
  if (emitter_) emitter_->EmitProgress(operation_id, fraction, text);
}

void progressReader::Count(int64_t n) {
  read_ += n;
  if (length_ <= 0) return;
  double share = static_cast<double>(read_) / static_cast<double>(length_);
  if (share > 1) share = 1;
  // Length 1000 and 505 bytes read give share 0.505 and percent 50, reported as 0.42925. More
  // bytes within the same percent report nothing.
  const int percent = static_cast<int>(share * 100);
  if (percent == last_) return;
  last_ = percent;
  report_(share * 0.85);
}

}  // namespace vendaro::appimage

#include "internal/platform/bus/reply_places.hpp"

#include <algorithm>

namespace vendaro::platform::bus {

ReplyPlaces::ReplyPlaces(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

ReplyPlaces::Place ReplyPlaces::Take(const Context& ctx, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = next_++;
  waiting_.push_back(mine);
  const bool got = changed_.wait_for(lock, ctx.StopToken(), bound,
                                     [&] { return held_ < places_ && waiting_.front() == mine; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), mine));
  // Whoever is first now may be the one to take the place this one leaves or passes on.
  changed_.notify_all();
  if (!got) return nullptr;
  ++held_;
  std::weak_ptr<ReplyPlaces> self = weak_from_this();
  // Any non-null pointer will do: the place's worth is its deleter.
  return Place(static_cast<void*>(this), [self](void*) {
    if (auto places = self.lock()) places->give_back();
  });
}

void ReplyPlaces::give_back() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  changed_.notify_all();
}

std::size_t ReplyPlaces::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ReplyPlaces::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace vendaro::platform::bus

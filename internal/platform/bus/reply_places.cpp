#include "internal/platform/bus/reply_places.hpp"

#include <algorithm>

namespace vendaro::platform::bus {

ReplyPlaces::ReplyPlaces(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

ReplyPlaces::Place ReplyPlaces::Take(const Context& ctx, std::optional<uid_t> uid,
                                     std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = next_++;
  shares_[uid].waiting.push_back(mine);
  // The share is looked up afresh after each wait: others' shares come and go meanwhile.
  const bool got = changed_.wait_for(lock, ctx.StopToken(), bound, [&] {
    const Share& share = shares_[uid];
    return share.held < places_ && share.waiting.front() == mine;
  });
  Share& share = shares_[uid];
  share.waiting.erase(std::find(share.waiting.begin(), share.waiting.end(), mine));
  // Whoever is first now may be the one to take the place this one leaves or passes on.
  changed_.notify_all();
  if (!got) {
    forget_idle(uid);
    return nullptr;
  }
  ++share.held;
  std::weak_ptr<ReplyPlaces> self = weak_from_this();
  // Any non-null pointer will do: the place's worth is its deleter.
  return Place(static_cast<void*>(this), [self, uid](void*) {
    if (auto places = self.lock()) places->give_back(uid);
  });
}

void ReplyPlaces::give_back(std::optional<uid_t> uid) {
  {
    std::lock_guard lock(mu_);
    --shares_[uid].held;
    forget_idle(uid);
  }
  changed_.notify_all();
}

void ReplyPlaces::forget_idle(std::optional<uid_t> uid) {
  auto it = shares_.find(uid);
  if (it != shares_.end() && it->second.held == 0 && it->second.waiting.empty()) {
    shares_.erase(it);
  }
}

std::size_t ReplyPlaces::Held(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(uid);
  return it == shares_.end() ? 0 : it->second.held;
}

std::size_t ReplyPlaces::Waiting(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(uid);
  return it == shares_.end() ? 0 : it->second.waiting.size();
}

}  // namespace vendaro::platform::bus

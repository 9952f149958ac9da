#include "internal/platform/bus/reply_places.hpp"

#include <algorithm>
#include <limits>

namespace vendaro::platform::bus {

ReplyPlaces::ReplyPlaces(std::size_t places)
    : held_(std::numeric_limits<std::size_t>::max(), std::max<std::size_t>(places, 1)) {}

ReplyPlaces::Place ReplyPlaces::Take(const Context& ctx, std::optional<uid_t> uid,
                                     std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = next_++;
  waiting_[uid].push_back(mine);
  // The queue is looked up afresh after each wait: others' queues come and go meanwhile.
  const bool got = changed_.wait_for(lock, ctx.StopToken(), bound, [&] {
    return held_.MayTake(uid) && waiting_[uid].front() == mine;
  });
  auto queue = waiting_.find(uid);
  queue->second.erase(std::find(queue->second.begin(), queue->second.end(), mine));
  if (queue->second.empty()) waiting_.erase(queue);
  // Whoever is first now may be the one to take the place this one leaves or passes on.
  changed_.notify_all();
  if (!got) return nullptr;
  held_.TryTake(uid);
  std::weak_ptr<ReplyPlaces> self = weak_from_this();
  // Any non-null pointer will do: the place's worth is its deleter.
  return Place(static_cast<void*>(this), [self, uid](void*) {
    if (auto places = self.lock()) places->give_back(uid);
  });
}

void ReplyPlaces::give_back(std::optional<uid_t> uid) {
  {
    std::lock_guard lock(mu_);
    held_.Give(uid);
  }
  changed_.notify_all();
}

std::size_t ReplyPlaces::Held(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  return held_.Held(uid);
}

std::size_t ReplyPlaces::Waiting(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(uid);
  return it == waiting_.end() ? 0 : it->second.size();
}

}  // namespace vendaro::platform::bus

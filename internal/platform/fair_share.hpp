// A budget of slots shared by keys (users, callers): a key may take one more slot only while it
// holds fewer than stay free for everyone else. A key that holds none therefore finds a slot
// as long as one is free, and no key, however fast it asks, takes more than half of what the
// others left. When none is free, a key that holds none may still have one passed to it from
// the key that holds the most, so that only keys of one slot each shut a newcomer out. Not
// synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <optional>

namespace vendaro::platform {

template <class Key>
class FairShare {
 public:
  // per_key caps every key beside the shares.
  explicit FairShare(std::size_t budget,
                     std::size_t per_key = std::numeric_limits<std::size_t>::max())
      : budget_(budget), per_key_(per_key) {}

  // Whether key may take a slot now.
  bool MayTake(const Key& key) const {
    const std::size_t held = Held(key);
    return held < per_key_ && total_ < budget_ && held < budget_ - total_;
  }

  // Takes a slot for key when it may; false (and nothing taken) otherwise.
  bool TryTake(const Key& key) {
    if (!MayTake(key)) return false;
    ++held_[key];
    ++total_;
    return true;
  }

  // Takes a slot for key while any is free, whatever its share: for the owner's own work,
  // which is no party to share with. False (and nothing taken) when none is free.
  bool TryTakeAny(const Key& key) {
    if (total_ >= budget_) return false;
    ++held_[key];
    ++total_;
    return true;
  }

  // The key that is to pass one of its slots to key: when key holds none and none is free for
  // it, the key that holds the most, if that is more than one. None when key holds one, may
  // take one itself, or every slot is held by keys of one each.
  std::optional<Key> Yielder(const Key& key) const {
    if (Held(key) != 0 || per_key_ == 0 || MayTake(key)) return std::nullopt;
    auto fullest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (fullest == held_.end() || it->second > fullest->second) fullest = it;
    }
    if (fullest == held_.end() || fullest->second < 2) return std::nullopt;
    return fullest->first;
  }

  // Passes one slot of from to to; the total stays. Nothing happens when from holds none.
  void Pass(const Key& from, const Key& to) {
    auto it = held_.find(from);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    ++held_[to];
  }

  // Gives back one slot of key.
  void Give(const Key& key) {
    auto it = held_.find(key);
    if (it == held_.end()) return;
    --total_;
    if (--it->second == 0) held_.erase(it);
  }

  std::size_t Held(const Key& key) const {
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }
  std::size_t Total() const { return total_; }

 private:
  std::size_t budget_;
  std::size_t per_key_;
  std::size_t total_ = 0;
  std::map<Key, std::size_t> held_;
};

}  // namespace vendaro::platform

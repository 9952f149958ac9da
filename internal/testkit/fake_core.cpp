/*
 * Records each call under the fake's mutex and picks its hook and scripted error there, then runs
 * the hook and answers outside the lock. Errors are keyed by (method, arg), where an empty arg
 * means any call of the method.
 */
#include "internal/testkit/fake_core.hpp"

#include <algorithm>

namespace vendaro::testkit {

void FakeCore::FailOn(const std::string& method, platform::Error err) {
  // The empty arg is the method-wide key, so this is the same script as FailOn(method, "", err).
  FailOn(method, "", std::move(err));
}

void FakeCore::FailOn(const std::string& method, const std::string& arg, platform::Error err) {
  std::lock_guard lock(mu_);
  errors_.insert_or_assign({method, arg}, std::move(err));
}

void FakeCore::OnCall(const std::string& method, std::function<void(const Call&)> fn) {
  std::lock_guard lock(mu_);
  hooks_[method] = std::move(fn);
}

std::vector<Call> FakeCore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeCore::CallsOf(std::string_view method) const {
  std::vector<Call> out;
  std::lock_guard lock(mu_);
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// An argument script wins over the method-wide one. With errors for (Install, "a") and (Install,
// ""), Install(op, "a") fails with the first. If several arguments match, the last one in order
// wins.
platform::Status FakeCore::Enter(const std::string& method, std::vector<std::string> args) {
  Call call{method, std::move(args)};
  std::function<void(const Call&)> hook;
  std::optional<platform::Error> err;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = hooks_.find(method); it != hooks_.end()) hook = it->second;
    for (const auto& arg : call.args) {
      if (auto it = errors_.find({method, arg}); it != errors_.end()) err = it->second;
    }
    if (!err) {
      if (auto it = errors_.find({method, ""}); it != errors_.end()) err = it->second;
    }
  }
  // hook and err were copied under mu_, so the hook can block at a gate or call Calls or CountOf
  // without deadlocking on the non-recursive mutex.
  if (hook) hook(call);
  if (err) return platform::Fail(*err);
  return platform::Ok();
}

}  // namespace vendaro::testkit

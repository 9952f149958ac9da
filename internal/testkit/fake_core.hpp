// The recording and scripting part shared by every fake of the kit: each call is recorded
// with its arguments, may run a hook (block at a gate, report progress, count) and answers
// with a scripted error.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::testkit {

struct Call {
  std::string method;
  std::vector<std::string> args;  // text arguments after the context, in order
};

class FakeCore {
 public:
  virtual ~FakeCore() = default;

  const std::string& Name() const { return name_; }

  // Every call of method fails with err; with arg, only calls that have arg among their
  // arguments (a package id, a name). A later script for the same method and arg replaces it.
  void FailOn(const std::string& method, platform::Error err);
  void FailOn(const std::string& method, const std::string& arg, platform::Error err);
  // Runs fn inside every call of method, before it answers and outside the fake's lock.
  void OnCall(const std::string& method, std::function<void(const Call&)> fn);

  std::vector<Call> Calls() const;
  // The calls of one method, in order.
  std::vector<Call> CallsOf(std::string_view method) const;
  std::size_t CountOf(std::string_view method) const { return CallsOf(method).size(); }

 protected:
  void SetName(std::string name) { name_ = std::move(name); }
  // Records the call, runs its hook and returns its scripted answer.
  platform::Status Enter(const std::string& method, std::vector<std::string> args);

  mutable std::mutex mu_;  // also guards the data of the classes built on this one

 private:
  std::string name_;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, std::string>, platform::Error> errors_;  // (method, arg or "")
  std::map<std::string, std::function<void(const Call&)>> hooks_;
};

}  // namespace vendaro::testkit

// A stand-in for a daemon object on a test bus: every member of the main interface with its
// signatures, answered by the test, and signals sent from the name's owner.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "pkg/vendaroapi/client/client.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::api::client {

// name, input and output signature of each member of the daemons' main interface.
struct MemberSig {
  const char* name;
  const char* in;
  const char* out;
};

// Built once on first call and shared by every FakeDaemon that uses it. `in` and `out` are bus
// type signatures: "ss" takes two strings, "b" replies with a boolean, and an empty `out` means
// the member replies with no body.
inline const std::vector<MemberSig>& MainMembers() {
  static const std::vector<MemberSig> members = {
      {"Search", "s", "s"},
      {"SearchByCategory", "s", "s"},
      {"GetDetails", "ss", "s"},
      {"ListAddons", "ss", "s"},
      {"Install", "ss", "s"},
      {"InstallFlatpakref", "s", "s"},
      {"Uninstall", "ss", "s"},
      {"Reinstall", "ss", "s"},
      {"InstallBatch", "ss", "s"},
      {"UninstallBatch", "ss", "s"},
      {"ApplyUpdateBatch", "ss", "s"},
      {"CheckUpdates", "", "s"},
      {"ApplyUpdate", "ss", "s"},
      {"ApplyAllUpdates", "", "s"},
      {"ListActiveOperations", "", "s"},
      {"ListInstalled", "", "s"},
      {"ListEntryDuplicates", "", "s"},
      {"ListRepositories", "s", "s"},
      {"AddRepository", "sss", "b"},
      {"RemoveRepository", "ss", "b"},
      {"ListBackends", "", "s"},
      {"ListCategories", "", "s"},
      {"Refresh", "", ""},
      {"Clean", "", ""},
      {"GetPriority", "", "s"},
      {"SetPriority", "s", ""},
      {"ResetPriority", "", ""},
      {"SetAppImageUpdateSource", "ss", ""},
      {"ClearAppImageUpdateSource", "s", ""},
      {"ListAppImageVersions", "s", "s"},
      {"RollbackAppImage", "ss", ""},
      {"GetDaemonSettings", "", "s"},
      {"SetDaemonSettings", "s", ""},
      {"SetAppImageGitHubToken", "s", ""},
      {"AcceptNixLicense", "s", ""},
  };
  return members;
}

// The members of the OS target. Pass this instead of MainMembers to export that interface.
inline const std::vector<MemberSig>& OSMembers() {
  static const std::vector<MemberSig> members = {
      {"Status", "", "s"},   {"CheckUpgrade", "", "s"},   {"Upgrade", "", "s"},
      {"Rollback", "", "s"}, {"SwitchChannel", "s", "s"},
  };
  return members;
}

// A call as the fake received it.
struct Received {
  std::string member;
  std::vector<std::string> args;
};

// Exports one interface on a connection of its own and records each call. Every call is answered
// through the Answer most recently set.
class FakeDaemon {
 public:
  // Answers a call: the reply body (a tuple matching the member's output) or an error.
  using Answer = std::function<platform::Result<platform::bus::Variant>(const Received&)>;

  // A setup failure is reported with EXPECT_TRUE, which marks the test failed but does not stop
  // the constructor.
  FakeDaemon(const tests::TestBus& bus, const target& tgt, const std::vector<MemberSig>& members)
      : tgt_(tgt) {
    auto conn = bus.Connect();
    EXPECT_TRUE(conn) << conn.error().What();
    conn_ = *conn;
    platform::bus::Interface iface{tgt.interfaceName, {}};
    for (const MemberSig& m : members) {
      // Each handler captures `this`, so the fake must stay alive for as long as its connection
      // can deliver calls.
      iface.methods.push_back({m.name, m.in, m.out, [this](const platform::bus::Call& call) {
                                 Received r{call.member, {}};
                                 for (size_t i = 0; i < call.body.Size(); ++i) {
                                   // Every argument is recorded as a string. An argument that is
                                   // not a string is recorded as "?".
                                   r.args.push_back(call.body.At(i).AsString().value_or("?"));
                                 }
                                 Answer answer;
                                 {
                                   std::lock_guard lock(mu_);
                                   received_.push_back(r);
                                   // The answer is copied under the lock and run after the lock is
                                   // released, so an Answer may itself call SetAnswer or Calls.
                                   // SetAnswer must come before the first call, because invoking
                                   // an empty std::function throws.
                                   answer = answer_;
                                 }
                                 return answer(r);
                               }});
    }
    EXPECT_TRUE(conn_->Export(tgt.objectPath, iface));
    auto name = conn_->RequestName(tgt.serviceName);
    // The fake must be the name's primary owner, so signals from Emit come from the owner that the
    // client's match filters on.
    EXPECT_TRUE(name && *name == platform::bus::RequestNameReply::kPrimaryOwner);
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so the caller can inspect it while new calls arrive.
  std::vector<Received> Calls() {
    std::lock_guard lock(mu_);
    return received_;
  }
  platform::Status Emit(const std::string& member, const platform::bus::Variant& body,
                        const std::string& interface = "") {
    // An empty `interface` falls back to the target's interface name. Passing another name sends
    // the signal on a different interface.
    return conn_->Emit("", tgt_.objectPath, interface.empty() ? tgt_.interfaceName : interface,
                       member, body);
  }

 private:
  target tgt_;
  std::shared_ptr<platform::bus::Connection> conn_;
  std::mutex mu_;
  Answer answer_;
  std::vector<Received> received_;
};

}  // namespace vendaro::api::client

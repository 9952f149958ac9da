// A test bus with polkit and the system bus service on it, a root client and a way to call as
// the unprivileged user.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/bus_client.hpp"
#include "tests/harness/polkit_mock.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/system_bus/system_server.hpp"

namespace vendaro::tests {

class SystemBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    auto pk = PolkitMock::Start(*bus_);
    ASSERT_TRUE(pk) << pk.error().What();
    polkit_ = std::move(*pk);
    auto server = StartSystemServer(*bus_);
    ASSERT_TRUE(server) << server.error().What();
    server_ = std::move(*server);
    root_ = Client(std::nullopt);
  }

  std::unique_ptr<BusClient> Client(std::optional<uid_t> uid) {
    auto c = BusClient::Start(*bus_, uid);
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<BusClient> Nobody() { return Client(kNobody); }

  // The reply of a call that must arrive.
  BusReply Call(BusClient& client, const Target& target, const std::string& sig = "",
                const Json& args = Json::array()) {
    auto r = client.Call(target, sig, args);
    EXPECT_TRUE(r) << target.member << ": " << r.error().What();
    return r ? *r : BusReply{};
  }
  // The one string a successful call answers.
  std::string Text(BusClient& client, const Target& target, const std::string& sig = "",
                   const Json& args = Json::array()) {
    BusReply r = Call(client, target, sig, args);
    EXPECT_TRUE(r.ok) << target.member << ": " << r.error_name << " " << r.message;
    return r.ok && !r.values.empty() && r.values[0].is_string() ? r.values[0].get<std::string>()
                                                                : std::string();
  }
  Json JsonOf(BusClient& client, const Target& target, const std::string& sig = "",
              const Json& args = Json::array()) {
    auto j = platform::ParseJson(Text(client, target, sig, args));
    EXPECT_TRUE(j) << target.member;
    return j ? *j : Json();
  }
  int Checks() {
    auto n = polkit_->Checks();
    EXPECT_TRUE(n) << n.error().What();
    return n ? *n : -1;
  }

  std::unique_ptr<TestBus> bus_;
  std::unique_ptr<PolkitMock> polkit_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<BusClient> root_;
};

// Takes every answer that has already come in for clients; each must be a refusal with
// message. The number taken.
inline int TakeRefusals(std::vector<std::unique_ptr<BusClient>>& clients,
                        const std::string& message) {
  int taken = 0;
  for (auto& c : clients) {
    while (auto r = c->Receive(std::chrono::milliseconds(0))) {
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->message, message);
      ++taken;
    }
  }
  return taken;
}

}  // namespace vendaro::tests

/*
 * Exercises the bus connection layer against a private test bus that each BusTest starts, with a
 * server connection exporting interfaces and a client calling them at the server's unique name.
 * Handlers block on promises, condition variables or their call's context, so a test can keep
 * calls in flight and watch which other calls still answer. LoopHold parks the loop thread to show
 * which paths work without it. Waits are bounded through test_waits or tests::WaitFor, so a broken
 * expectation fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/bus/errors.hpp"
#include "internal/platform/bus/introspect.hpp"
#include "internal/platform/bus/loop.hpp"
#include "internal/platform/limits.hpp"
#include "internal/platform/test_waits.hpp"
#include "tests/harness/bus_client.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::platform::bus {
namespace {

using namespace std::chrono_literals;
using tests::TestBus;

constexpr const char* kPath = "/org/example/Thing";
constexpr const char* kIface = "org.example.Thing";

// Holds the loop thread, where GDBus dispatches calls, from construction until destruction.
class LoopHold {
 public:
  // Returns only once the posted task is running on the loop thread, so any loop dispatch after
  // construction waits for the destructor.
  LoopHold() {
    std::promise<void> held;
    // RunOnLoop is called from a thread of its own, so the constructor can wait on held while the
    // task keeps the loop thread blocked on release_.
    holder_ = std::thread([this, &held] {
      RunOnLoop([&] {
        held.set_value();
        release_.get_future().wait();
      });
    });
    held.get_future().wait();
  }
  // Release must come before join: the holder thread ends only when the task on the loop returns.
  ~LoopHold() {
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

class BusTest : public ::testing::Test {
 protected:
  // An ASSERT here stops the test before its body runs when the bus cannot start.
  void SetUp() override {
    auto tb = TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    server_ = Connect();
    client_ = Connect();
  }

  // A failed connection is reported as a test failure and gives nullptr.
  std::shared_ptr<Connection> Connect() {
    auto c = bus_->Connect();
    EXPECT_TRUE(c) << c.error().What();
    return c ? *c : nullptr;
  }

  // Targets the server's exported object; without a ctx argument the call runs under Background,
  // so it has no deadline.
  Result<Variant> CallThing(const std::string& member, const Variant& args,
                            const Context& ctx = Context::Background()) {
    return client_->Call(ctx, server_->UniqueName(), kPath, kIface, member, args);
  }

  std::unique_ptr<TestBus> bus_;
  std::shared_ptr<Connection> server_;
  std::shared_ptr<Connection> client_;
};

TEST_F(BusTest, ExportedMethodsAnswerWithBodiesAndErrors) {
  Interface iface{
      kIface,
      {
          Method{"Echo", "ss", "s",
                 [](const Call& c) -> Result<Variant> {
                   // Prefixing the sender shows that Call::sender is the client's unique name and
                   // that both arguments arrive in order.
                   return Variant::Tuple({Variant::String(
                       c.sender + "|" + *c.body.At(0).AsString() + *c.body.At(1).AsString())});
                 }},
          Method{
              "Fail", "", "",
              [](const Call&) -> Result<Variant> { return Fail(Wrap("outer", Error("inner"))); }},
          Method{"Named", "", "",
                 [](const Call&) -> Result<Variant> {
                   return Fail(NamedError("org.example.Error.Odd", "odd"));
                 }},
          Method{"Wrapped", "", "",
                 [](const Call&) -> Result<Variant> {
                   return Fail(Wrap("outer", NamedError("org.example.Error.Odd", "odd")));
                 }},
          Method{"Nothing", "", "", [](const Call&) -> Result<Variant> { return Variant(); }},
          // A tool's stray byte in an error text still gives a readable reply.
          Method{
              "BadText", "", "",
              [](const Call&) -> Result<Variant> { return Fail("exit status 1: bad \xff byte"); }},
      }};
  ASSERT_TRUE(server_->Export(kPath, iface));

  auto echo = CallThing("Echo", Variant::Tuple({Variant::String("a"), Variant::String("b")}));
  ASSERT_TRUE(echo) << echo.error().What();
  EXPECT_EQ(*echo->At(0).AsString(), client_->UniqueName() + "|ab");

  auto nothing = CallThing("Nothing", Variant());
  ASSERT_TRUE(nothing);
  // A handler's empty Variant goes out as an empty tuple.
  EXPECT_EQ(nothing->Type(), "()");

  struct Case {
    std::string member;
    Variant args;
    std::string name;
    std::string text;  // empty: not checked
  };
  // Only an unwrapped NamedError keeps its name; wrapping it, like any other error, gives Failed
  // with the joined text. A wrong argument count or type is refused with InvalidArgs, and an
  // unknown member with UnknownMethod.
  std::vector<Case> cases = {
      {"Fail", Variant(), "org.freedesktop.DBus.Error.Failed", "outer: inner"},
      {"Named", Variant(), "org.example.Error.Odd", "odd"},
      {"Wrapped", Variant(), "org.freedesktop.DBus.Error.Failed", "outer: odd"},
      {"BadText", Variant(), "org.freedesktop.DBus.Error.Failed", "exit status 1: bad \uFFFD byte"},
      {"Missing", Variant(), "org.freedesktop.DBus.Error.UnknownMethod", ""},
      {"Echo", Variant::Tuple({Variant::String("a")}), "org.freedesktop.DBus.Error.InvalidArgs",
       ""},
      {"Echo", Variant::Tuple({Variant::String("a"), Variant::Uint32(1)}),
       "org.freedesktop.DBus.Error.InvalidArgs", ""},
  };
  for (const auto& c : cases) {
    auto r = CallThing(c.member, c.args);
    ASSERT_FALSE(r) << c.member;
    // value_or gives a reply without an error name an empty name, so the comparison still runs and
    // fails.
    EXPECT_EQ(ErrorNameOf(r.error()).value_or(""), c.name) << c.member;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().What(), c.text) << c.member;
    }
  }
}

// TextTuple builds "(s)" in every case; valid UTF-8 passes unchanged, while an invalid byte and an
// embedded NUL each become U+FFFD.
TEST(VariantTest, TextTupleKeepsValidTextAndRepairsTheRest) {
  struct Case {
    std::string in, out;
  };
  // std::string("a\0b", 3) keeps the NUL at which a plain literal would end the string; the split
  // literals stop "\xff" from reading the following b as another hex digit.
  const std::vector<Case> cases = {
      {"[{\"name\":\"Caf\xc3\xa9\"}]", "[{\"name\":\"Caf\xc3\xa9\"}]"},
      {"", ""},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {std::string("a\0b", 3),
       "a\uFFFD"
       "b"},
  };
  for (const auto& c : cases) {
    const Variant v = Variant::TextTuple(c.in);
    EXPECT_EQ(v.Type(), "(s)");
    EXPECT_EQ(v.At(0).AsString().value_or("?"), c.out);
  }
}

// The bus drops a connection that sends a message above its limit; a reply that large is an
// error reply instead, and the connection serves on.
TEST_F(BusTest, AReplyTooLargeForTheBusIsAnErrorReply) {
  Interface iface{kIface,
                  {
                      Method{"Huge", "", "s",
                             [](const Call&) -> Result<Variant> {
                               // A body of kMaxMessageBytes characters cannot fit in one message
                               // together with its framing, so this reply must be refused.
                               return Variant::TextTuple(std::string(kMaxMessageBytes, 'a'));
                             }},
                      Method{"Small", "", "s",
                             [](const Call&) -> Result<Variant> {
                               return Variant::TextTuple(std::string(1 << 20, 'b'));
                             }},
                  }};
  ASSERT_TRUE(server_->Export(kPath, iface));

  auto huge = CallThing("Huge", Variant());
  ASSERT_FALSE(huge);
  EXPECT_EQ(ErrorNameOf(huge.error()).value_or(""), "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(huge.error().What(), fmt::format("reply too large for the bus: {} bytes, at most {}",
                                             kMaxMessageBytes + 1, kMaxReplyBodyBytes));

  // 1 << 20 is 1,048,576 bytes, under the bound; this answer and Closed() being false show that
  // the server kept its connection after the refusal.
  auto small = CallThing("Small", Variant());
  ASSERT_TRUE(small) << small.error().What();
  EXPECT_EQ(small->At(0).AsString()->size(), size_t{1} << 20);
  EXPECT_FALSE(server_->Closed());
}

// Once a member has answered with a large reply, only a few of its calls are at work or wait
// for their replies to be written at once; the rest begin as those end.
TEST_F(BusTest, AMemberWithLargeRepliesRunsAFewCallsAtOnce) {
  // Twice as many calls as places, so half of them must wait for a place.
  constexpr size_t kCalls = 2 * kLargeReplyPlaces;
  std::mutex mu;
  std::condition_variable changed;
  size_t entered = 0, running = 0, most = 0;
  bool released = false;
  Interface iface{kIface, {Method{"Large", "", "s", [&](const Call&) -> Result<Variant> {
                                    std::unique_lock lock(mu);
                                    ++entered;
                                    most = std::max(most, ++running);
                                    changed.wait(lock, [&] { return released; });
                                    --running;
                                    return Variant::TextTuple(std::string(kLargeReplyBytes, 'a'));
                                  }}}};
  ASSERT_TRUE(server_->Export(kPath, iface));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  ASSERT_TRUE(CallThing("Large", Variant()));
  {
    std::lock_guard lock(mu);
    released = false;
    entered = running = most = 0;
  }
  std::vector<std::future<Result<Variant>>> calls;
  for (size_t i = 0; i < kCalls; ++i) {
    // Each call runs on its own thread and connection, so all kCalls are outstanding together.
    calls.push_back(std::async(std::launch::async, [this] {
      auto own = Connect();
      return own->Call(Context::Background(), server_->UniqueName(), kPath, kIface, "Large",
                       Variant());
    }));
  }
  // The handlers are released only once the places are filled, so most can reach kLargeReplyPlaces
  // before any call ends.
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return entered >= kLargeReplyPlaces;
  }));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->At(0).AsString()->size(), kLargeReplyBytes);
  }
  EXPECT_EQ(entered, kCalls);
  // most equal to the places shows that the cap was reached and never passed, while entered shows
  // that every call still ran.
  EXPECT_EQ(most, kLargeReplyPlaces);
}

// What a handler keeps until its reply is out is let go of after the caller has its answer;
// outside a handler it is let go of at once.
TEST_F(BusTest, WhatAReplyWasMadeFromIsLetGoOfAfterTheReply) {
  // answered is set only after CallThing returns, so it marks the moment the caller has its reply.
  std::promise<void> answered;
  std::shared_future<void> caller_has_it = answered.get_future().share();
  std::promise<bool> let_go;
  Interface iface{
      kIface,
      {Method{"Made", "", "s", [&](const Call&) -> Result<Variant> {
                // The deleter reports whether the reply had reached the caller when the records
                // were let go; the bound keeps a too-early release from blocking forever.
                auto records = std::shared_ptr<void>(new int(0), [&, caller_has_it](void* p) {
                  delete static_cast<int*>(p);
                  let_go.set_value(caller_has_it.wait_for(test_waits::Bound(test_waits::kBound)) ==
                                   std::future_status::ready);
                });
                KeepUntilReplied(std::move(records));
                return Variant::TextTuple("made");
              }}}};
  ASSERT_TRUE(server_->Export(kPath, iface));
  auto made = CallThing("Made", Variant());
  answered.set_value();
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_TRUE(let_go.get_future().get());

  // Outside a handler nothing keeps the pointer, so only kept's own reference remains.
  auto kept = std::make_shared<int>(1);
  KeepUntilReplied(kept);
  EXPECT_EQ(kept.use_count(), 1);
}

TEST_F(BusTest, OwnIntrospectableReplacesTheBuiltInOneAndPeerAnswers) {
  ASSERT_TRUE(server_->Export(kPath, Interface{kIface, {Method{"X", "", "", [](const Call&) {
                                                                 return Result<Variant>(Variant());
                                                               }}}}));
  // Exported after kIface on the same path, it takes the place of the built-in Introspectable.
  ASSERT_TRUE(server_->Export(kPath, Introspectable(kPath)));
  auto xml = client_->Call(Context::Background(), server_->UniqueName(), kPath,
                           std::string(kIntrospectableInterface), "Introspect", Variant(), "(s)");
  ASSERT_TRUE(xml) << xml.error().What();
  // The document lists only the Introspectable and Peer interfaces; kIface and its member X do not
  // appear.
  EXPECT_EQ(*xml->At(0).AsString(),
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
            "<node name=\"/org/example/Thing\">"
            "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
            "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
            "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
            "<method name=\"GetMachineId\"><arg type=\"s\" direction=\"out\"></arg></method>"
            "</interface></node>");
  // Peer answers although the server never exported it.
  auto ping = client_->Call(Context::Background(), server_->UniqueName(), kPath,
                            "org.freedesktop.DBus.Peer", "Ping", Variant());
  EXPECT_TRUE(ping) << ping.error().What();
}

TEST_F(BusTest, ABlockedCallHoldsUpNoOtherCall) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked_entered{false};
  Interface iface{kIface,
                  {Method{"Block", "", "",
                          [&, released](const Call&) -> Result<Variant> {
                            // Set before the wait, so the test knows the handler has started and
                            // is blocked.
                            blocked_entered = true;
                            released.wait();
                            return Variant();
                          }},
                   Method{"Quick", "", "s", [](const Call&) -> Result<Variant> {
                            return Variant::Tuple({Variant::String("quick")});
                          }}}};
  ASSERT_TRUE(server_->Export(kPath, iface));
  auto blocked = std::async(std::launch::async, [&] { return CallThing("Block", Variant()); });
  ASSERT_TRUE(tests::WaitFor([&] { return blocked_entered.load(); }));
  // Quick calls from fresh connections answer while Block is still held, so a blocked handler does
  // not make other calls wait.
  for (int i = 0; i < 3; ++i) {
    auto other = Connect();
    auto quick = other->Call(Context::Background(), server_->UniqueName(), kPath, kIface, "Quick",
                             Variant());
    ASSERT_TRUE(quick) << quick.error().What();
  }
  // With zero wait the future is still pending: Block has not been answered meanwhile.
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(blocked.get());
}

// Quick members are answered as their call arrives, while the loop thread (where every other
// call is dispatched) is held; a call that does not match one exactly waits for the ordinary
// dispatch and its standard errors, and once unexported nothing answers.
TEST_F(BusTest, QuickMembersAnswerWhileTheLoopThreadIsHeld) {
  // plain_on_loop starts at -1, so a later 0 proves that the handler ran, and ran off the loop
  // thread.
  std::atomic<int> quick_calls{0}, plain_on_loop{-1};
  // Held by the quick handler only: gone once nothing can call it any more.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> handler_alive = token;
  Method quick{
      "Quick", "s", "s",
      [&, token = std::exchange(token, nullptr)](const Call& c) -> Result<Variant> {
        ++quick_calls;
        return Variant::Tuple({Variant::String(c.sender + "|" + *c.body.At(0).AsString())});
      }};
  quick.quick = true;
  Method refusing{"QuickRefusal", "", "", [](const Call&) -> Result<Variant> {
                    return Fail(NamedError("org.example.Error.Odd", "odd \xff"));
                  }};
  refusing.quick = true;
  Method plain{"Plain", "", "", [&](const Call&) -> Result<Variant> {
                 plain_on_loop = OnLoopThread() ? 1 : 0;
                 return Variant();
               }};
  auto id = server_->Export(kPath, Interface{kIface, {quick, refusing, plain}});
  ASSERT_TRUE(id) << id.error().What();
  // Clears the local copy, so only the exported interface holds the handler and its token.
  quick = Method{};

  auto loop = std::make_unique<LoopHold>();
  // Bounded, so a call that waits for the loop fails instead of hanging the test.
  auto [bounded, stop] = WithTimeout(Context::Background(), test_waits::Bound(test_waits::kBound));
  auto answer = CallThing("Quick", Variant::Tuple({Variant::String("x")}), bounded);
  auto refusal = CallThing("QuickRefusal", Variant(), bounded);
  // Released before the asserts, so the calls below, which need ordinary dispatch, are not stuck
  // behind the hold.
  loop.reset();
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(*answer->At(0).AsString(), client_->UniqueName() + "|x");
  ASSERT_FALSE(refusal);
  EXPECT_EQ(ErrorNameOf(refusal.error()).value_or(""), "org.example.Error.Odd");
  // The refusal keeps its error name and has its invalid byte replaced by U+FFFD.
  EXPECT_EQ(refusal.error().What(), "odd \uFFFD");

  // A uint32 argument does not match the "s" signature exactly, so the call takes ordinary
  // dispatch and gets InvalidArgs without reaching the quick handler.
  auto mistyped = CallThing("Quick", Variant::Tuple({Variant::Uint32(1)}));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(ErrorNameOf(mistyped.error()).value_or(""), "org.freedesktop.DBus.Error.InvalidArgs");
  ASSERT_TRUE(CallThing("Plain", Variant()));
  EXPECT_EQ(plain_on_loop, 0);

  server_->Unexport(*id);
  EXPECT_FALSE(CallThing("Quick", Variant::Tuple({Variant::String("x")})));
  // Only the first call ran the handler: neither the mistyped call nor the call after Unexport
  // did.
  EXPECT_EQ(quick_calls, 1);
  // Polled, because the exported copy of the handler is not required to be gone the moment
  // Unexport returns.
  EXPECT_TRUE(tests::WaitFor([&] { return handler_alive.expired(); }));
}

TEST_F(BusTest, CallsEndWithTheirContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(
      server_->Export(kPath, Interface{kIface, {Method{"Block", "", "", [released](const Call&) {
                                                         released.wait();
                                                         return Result<Variant>(Variant());
                                                       }}}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceled =
      std::async(std::launch::async, [&, c = ctx] { return CallThing("Block", Variant(), c); });
  // A 100 ms wait shows that the call is still blocked before cancel.
  EXPECT_EQ(canceled.wait_for(100ms), std::future_status::timeout);
  cancel();
  auto r = canceled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));

  // A 50 ms deadline ends the second blocked call with DeadlineExceeded rather than Canceled.
  auto [short_ctx, stop] = WithTimeout(Context::Background(), 50ms);
  auto late = CallThing("Block", Variant(), short_ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded())) << late.error().What();
  stop();
  // Release lets both blocked handlers return, so neither is left waiting when the test ends.
  release.set_value();
}

TEST_F(BusTest, NamesAreNotQueued) {
  auto other = Connect();
  auto first = server_->RequestName("org.example.Name");
  ASSERT_TRUE(first);
  // The first request takes the name as primary owner; the second gets kExists rather than a place
  // in a queue.
  EXPECT_EQ(*first, RequestNameReply::kPrimaryOwner);
  auto second = other->RequestName("org.example.Name");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, RequestNameReply::kExists);
  ASSERT_TRUE(server_->ReleaseName("org.example.Name"));
  // Not queued: the name is free, not passed on to the second asker.
  EXPECT_TRUE(bus_->WaitForNameGone("org.example.Name"));
  // The third request succeeds only because the name was freed, not handed on to other.
  auto third = other->RequestName("org.example.Name");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, RequestNameReply::kPrimaryOwner);
}

TEST_F(BusTest, SubscriptionsOnlyHearTheirSender) {
  auto forger = Connect();
  // The server owns the well-known name, so a subscription by that name should hear the server's
  // signals too.
  ASSERT_TRUE(server_->RequestName("org.example.Sender"));
  std::mutex mu;
  std::vector<std::string> by_unique, by_well_known;
  auto record = [&](std::vector<std::string>& into) {
    return [&mu, &into](const Signal& s) {
      std::lock_guard lock(mu);
      into.push_back(s.sender + " " + *s.body.At(0).AsString());
    };
  };
  ASSERT_TRUE(client_->Subscribe(
      {.sender = server_->UniqueName(), .interface = kIface, .member = "Changed"},
      record(by_unique)));
  ASSERT_TRUE(
      client_->Subscribe({.sender = "org.example.Sender", .interface = kIface, .member = "Changed"},
                         record(by_well_known)));
  // Sent straight to the subscriber, so no match rule keeps them away. The round trip makes
  // the bus route the forged signal before the real one.
  ASSERT_TRUE(forger->Emit(client_->UniqueName(), kPath, kIface, "Changed",
                           Variant::Tuple({Variant::String("forged")})));
  // Messages from one connection are routed in order, so once GetId replies the forged signal has
  // been delivered, before the real one is sent.
  ASSERT_TRUE(
      forger->Call(Context::Background(), kBusName, kBusPath, kBusInterface, "GetId", Variant()));
  ASSERT_TRUE(server_->Emit(client_->UniqueName(), kPath, kIface, "Changed",
                            Variant::Tuple({Variant::String("real")})));
  // Both subscriptions must record exactly the real signal, reported under the server's unique
  // name even for the well-known subscription.
  std::string want = server_->UniqueName() + " real";
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return by_unique.size() == 1 && by_well_known.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(by_unique, std::vector<std::string>{want});
  EXPECT_EQ(by_well_known, std::vector<std::string>{want});
}

TEST_F(BusTest, AClosedConnectionRefusesCalls) {
  std::atomic<int> lost{0};
  client_->OnLost([&] { ++lost; });
  ASSERT_TRUE(client_->Close());
  EXPECT_TRUE(client_->Closed());
  EXPECT_FALSE(CallThing("X", Variant()));
  EXPECT_FALSE(client_->Emit("", kPath, kIface, "Changed", Variant::Tuple({})));
  // Our own close is no loss.
  client_->OnLost([&] { ++lost; });
  // An empty task on the loop lets any pending loss notification run before the count is read.
  RunOnLoop([] {});
  EXPECT_EQ(lost.load(), 0);
}

// A connection whose bus goes away runs its loss hooks once each, also one added after.
TEST_F(BusTest, ALostBusRunsTheLossHooks) {
  std::atomic<int> lost{0};
  server_->OnLost([&] { ++lost; });
  // Killing the test bus drops the server's connection from the other side.
  bus_->Kill();
  ASSERT_TRUE(tests::WaitFor([&] { return lost.load() == 1; }));
  EXPECT_TRUE(server_->Closed());
  EXPECT_FALSE(
      server_->Call(Context::Background(), kBusName, kBusPath, kBusInterface, "GetId", Variant()));
  // A hook added after the loss runs at once, which makes the count 1 + 10 = 11.
  server_->OnLost([&] { lost += 10; });
  EXPECT_EQ(lost.load(), 11);
}

// Waits, within a bound, for the end of a call's context.
void WaitForTheEndOf(const Call& c) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only when the call's stop token is requested
  // or after twice kBound.
  cv.wait_for(lock, c.ctx.StopToken(), test_waits::Bound(2 * test_waits::kBound),
              [] { return false; });
}

// A handler that waits on someone else waits with its call's context: EndCalls ends it while
// the answer still goes out, later calls start with it ended, and a lost bus ends it too.
TEST_F(BusTest, ACallsContextEndsWhenTheConnectionGivesItsCallsUp) {
  std::atomic<int> entered{0}, given_up{0};
  Interface iface{kIface, {Method{"Wait", "", "s", [&](const Call& c) -> Result<Variant> {
                                    ++entered;
                                    WaitForTheEndOf(c);
                                    // A context that has not ended by the bound lets the handler
                                    // answer normally, with an empty string.
                                    if (!c.ctx.Done()) return Variant::Tuple({Variant::String("")});
                                    ++given_up;
                                    return Fail(*c.ctx.Err());
                                  }}}};
  ASSERT_TRUE(server_->Export(kPath, iface));
  auto waiting = std::async(std::launch::async, [&] { return CallThing("Wait", Variant()); });
  ASSERT_TRUE(tests::WaitFor([&] { return entered.load() == 1; }));
  // EndCalls ends the running handler's context; the handler's Fail(ctx.Err()) reaches the caller
  // as "context canceled".
  server_->EndCalls();
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().What(), "context canceled");
  // A call that arrives after EndCalls starts with its context already ended, so the wait returns
  // at once and given_up becomes 2.
  auto later = CallThing("Wait", Variant());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().What(), "context canceled");
  EXPECT_EQ(given_up.load(), 2);

  auto other = Connect();
  // A fresh connection, so the third call runs on a connection whose calls were never ended.
  ASSERT_TRUE(other->Export(kPath, iface));
  auto lost = std::async(std::launch::async, [&] {
    return client_->Call(Context::Background(), other->UniqueName(), kPath, kIface, "Wait",
                         Variant());
  });
  ASSERT_TRUE(tests::WaitFor([&] { return entered.load() == 3; }));
  // Losing the bus ends the third handler's context, which makes given_up 3, and the caller gets
  // no answer.
  bus_->Kill();
  EXPECT_TRUE(tests::WaitFor([&] { return given_up.load() == 3; }));
  EXPECT_FALSE(lost.get());
}

// Close gives the calls under way up and waits for their answers: a handler still at work
// when its context ends is answered before the connection goes, and so is a large answer
// that is still being written out when the close begins.
TEST_F(BusTest, CloseSendsTheAnswersOfTheCallsUnderWayFirst) {
  constexpr int kCalls = 4;
  std::atomic<int> entered{0}, ended{0};
  std::atomic<bool> release{false};
  Interface iface{kIface,
                  {Method{"Work", "", "s", [&](const Call& c) -> Result<Variant> {
                            ++entered;
                            WaitForTheEndOf(c);
                            ++ended;
                            // Still at work after the context ended.
                            tests::WaitFor([&] { return release.load(); });
                            // 8 << 20 is 8,388,608 bytes, an answer large enough to still be on
                            // its way out while the close goes on.
                            return Variant::Tuple({Variant::String(std::string(8 << 20, 'x'))});
                          }}}};
  ASSERT_TRUE(server_->Export(kPath, iface));
  std::vector<std::future<Result<Variant>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return CallThing("Work", Variant()); }));
  }
  ASSERT_TRUE(tests::WaitFor([&] { return entered.load() == kCalls; }));
  // Close runs on its own thread because it must not return before release is set.
  auto closed = std::async(std::launch::async, [&] { return server_->Close(); });
  ASSERT_TRUE(tests::WaitFor([&] { return ended.load() == kCalls; }));
  // Every context has ended, yet Close is still waiting for the handlers' answers.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release = true;
  EXPECT_TRUE(closed.get());
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_EQ(answer->At(0).AsString().value_or("").size(), size_t{8} << 20);
  }
}

// Calls are admitted by the caller's user: each user has its own bound on calls in flight and
// queued (root a larger one); a call beyond it is refused at once, other users' calls are not,
// and the places come back when the calls have answered. The handler learns the user.
TEST_F(BusTest, CallsBeyondTheUsersBoundAreRefusedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  Interface iface{
      kIface,
      {Method{"Hold", "", "s", [&](const Call& c) -> Result<Variant> {
                std::unique_lock lock(mu);
                ++held;
                cv.notify_all();
                cv.wait_for(lock, test_waits::Bound(test_waits::kBound), [&] { return open; });
                return Variant::Tuple({Variant::String(std::to_string(c.uid.value_or(-1)))});
              }}}};
  // The test process runs as root (the replies read "0"), so these two places are root's; the
  // nobody user gets one.
  server_->LimitCalls({.per_user = 1, .root = 2});
  ASSERT_TRUE(server_->Export(kPath, iface));
  auto hold = [&] {
    return std::async(std::launch::async, [&] { return CallThing("Hold", Variant::Tuple({})); });
  };
  auto first = hold();
  auto second = hold();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, test_waits::Bound(test_waits::kBound), [&] { return held == 2; }));
  }
  // Both of root's places are held, so a third call is refused at once rather than queued.
  auto refused = CallThing("Hold", Variant::Tuple({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "too many requests");

  auto nobody = tests::BusClient::Start(*bus_, tests::kNobody);
  ASSERT_TRUE(nobody) << nobody.error().What();
  const tests::Target hold_target{server_->UniqueName(), kPath, kIface, "Hold"};
  // The nobody client calls the same member as uid 65534 (its answer below reads "65534"), a user
  // with a bound of its own.
  ASSERT_TRUE((*nobody)->Send(hold_target, "", tests::Json::array(), 2));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, test_waits::Bound(test_waits::kBound), [&] { return held == 3; }));
  }
  // Root's full bound did not stop nobody's call (held reached 3), but nobody's own bound of one
  // refuses the call beyond it.
  auto beyond = (*nobody)->Receive();
  ASSERT_TRUE(beyond) << beyond.error().What();
  EXPECT_EQ(beyond->message, "too many requests");

  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->At(0).AsString().value_or(""), "0");
  }
  auto answered = (*nobody)->Receive();
  ASSERT_TRUE(answered) << answered.error().What();
  EXPECT_EQ(answered->values, tests::Json::array({"65534"}));
  // Root's places came back when its calls answered, so a new call is admitted.
  auto again = CallThing("Hold", Variant::Tuple({}));
  ASSERT_TRUE(again) << again.error().What();
}

// Once the bus has told a caller's user, its calls are admitted or refused as they arrive and
// handed to their pool without the loop thread: while the loop is held, a call beyond the
// user's bound is refused and a call within it answers, with the caller's user.
TEST_F(BusTest, KnownCallersAreAdmittedAndRefusedWhileTheLoopThreadIsHeld) {
  std::promise<void> hold_entered, hold_release;
  std::shared_future<void> hold_released = hold_release.get_future().share();
  auto uid_of = [](const Call& c) {
    return Variant::Tuple({Variant::String(std::to_string(c.uid.value_or(-1)))});
  };
  // A member marked light, which answers with the caller's uid.
  Method light{"Light", "", "s", [&](const Call& c) -> Result<Variant> { return uid_of(c); }};
  light.light = true;
  Interface iface{kIface, {light, Method{"Hold", "", "s", [&](const Call& c) -> Result<Variant> {
                                           hold_entered.set_value();
                                           hold_released.wait();
                                           return uid_of(c);
                                         }}}};
  // One place for each user, so the Hold call below fills the caller's bound.
  server_->LimitCalls({.per_user = 1, .root = 1});
  ASSERT_TRUE(server_->Export(kPath, iface));
  // The first call asks the bus for the caller's user, by the loop.
  auto learned = CallThing("Light", Variant::Tuple({}));
  ASSERT_TRUE(learned) << learned.error().What();
  // uid 0 shows the bus told the caller's user, which is now known for later calls.
  EXPECT_EQ(learned->At(0).AsString().value_or(""), "0");
  // The place of that call comes back a moment after its reply.
  auto held = std::async(std::launch::async, [&] {
    Result<Variant> r = CallThing("Hold", Variant::Tuple({}));
    // Retried while refused, up to 1000 times, because the Light call's place may not have come
    // back yet.
    for (int tries = 0; tries < 1000 && !r && r.error().What() == "too many requests"; ++tries) {
      r = CallThing("Hold", Variant::Tuple({}));
    }
    return r;
  });
  // Once Hold has entered, the caller's only place is taken.
  ASSERT_EQ(hold_entered.get_future().wait_for(test_waits::Bound(test_waits::kBound)),
            std::future_status::ready);

  auto loop = std::make_unique<LoopHold>();
  // Bounded, so a call that waits for the loop fails instead of hanging the test.
  auto [bounded, stop] = WithTimeout(Context::Background(), test_waits::Bound(test_waits::kBound));
  // Refused while the loop is held, so the refusal needs no loop dispatch.
  auto refused = CallThing("Hold", Variant::Tuple({}), bounded);
  hold_release.set_value();
  auto first = held.get();
  // Answers while the loop is still held, admitted as a known caller with uid 0.
  auto answered = CallThing("Light", Variant::Tuple({}), bounded);
  loop.reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "too many requests");
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_TRUE(answered) << answered.error().What();
  EXPECT_EQ(answered->At(0).AsString().value_or(""), "0");
}

}  // namespace
}  // namespace vendaro::platform::bus

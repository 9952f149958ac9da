#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/bus/loop.hpp"
#include "internal/platform/strings.hpp"
#include "internal/platform/test_waits.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::platform::bus {
namespace {

using test_waits::Bound;
using test_waits::kBound;

using Dialled = std::future<Result<std::shared_ptr<Connection>>>;

// A dial gives up after kDialTimeout; one still going a bound later hangs.
std::chrono::milliseconds DialBound() { return kDialTimeout + Bound(kBound); }

int Millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<int64_t>(d.count(), 0));
}

// A unix socket in the place of a bus: it takes every connection and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(std::string path) : path_(std::move(path)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_, 16) != 0) {
      ADD_FAILURE() << "listening at " << path_ << ": " << ErrnoText(errno);
    }
  }
  // Closing ends every connection to it, so a dial that hangs on it ends too.
  ~SilentSocket() {
    for (int fd : taken_) close(fd);
    close(listener_);
    unlink(path_.c_str());
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  std::string Address() const { return "unix:path=" + path_; }

  // The next connection made to it, taken within bound; -1 when none came.
  int Take(std::chrono::milliseconds bound) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, Millis(bound)) != 1) return -1;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) taken_.push_back(fd);
    return fd;
  }

  // True while a connection waits to be taken.
  bool Waiting() const {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> taken_;
};

// True once the other end of fd has closed, within bound; what it sent is read and dropped.
bool ClosedByPeer(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + Bound(bound);
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, Millis(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// True when the loop thread runs a task within the bound. The task's future is the caller's,
// kept until whatever might hold the loop has let go of it.
bool LoopServes(std::future<void>& served) {
  served = std::async(std::launch::async, [] { RunOnLoop([] {}); });
  return served.wait_for(Bound(kBound)) == std::future_status::ready;
}

// Where the bus should be, a socket takes the connection and never answers: the dial fails
// with its time-out while the loop thread keeps serving, and what it had begun is closed.
TEST(DialTest, ABusThatNeverAnswersFailsTheDialWhileTheLoopServes) {
  tests::TempDir dir;
  Dialled dialled;
  std::future<void> served;
  // Declared after the futures, so a dial that hangs ends with the socket before they are
  // awaited.
  SilentSocket silent(dir.Path() + "/bus");
  dialled = std::async(std::launch::async,
                       [address = silent.Address()] { return Connection::Dial(address); });
  const int conn = silent.Take(Bound(kBound));
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(LoopServes(served));
  ASSERT_EQ(dialled.wait_for(DialBound()), std::future_status::ready);
  auto result = dialled.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrDialTimedOut())) << result.error().What();
  EXPECT_EQ(result.error().What(), "bus " + GoQuote(silent.Address()) + ": dial timed out");
  EXPECT_TRUE(ClosedByPeer(conn, kBound));
}

// What fails at once still fails at once, and not with a time-out: no socket where the bus
// should be (GDBus's own text), and a dial asked for on the loop thread, which would never see
// the end of a dial while it waited for it.
TEST(DialTest, DialsThatCannotBeginFailAtOnce) {
  tests::TempDir dir;
  Dialled missing, on_loop;
  // Declared after the futures, so a dial that hangs ends with the socket before they are
  // awaited.
  SilentSocket silent(dir.Path() + "/bus");
  missing = std::async(std::launch::async, [address = "unix:path=" + dir.Path() + "/none"] {
    return Connection::Dial(address);
  });
  on_loop = std::async(std::launch::async, [address = silent.Address()] {
    Result<std::shared_ptr<Connection>> result = Fail("not run");
    RunOnLoop([&] { result = Connection::Dial(address); });
    return result;
  });
  const struct {
    const char* name;
    Dialled* dialled;
    std::string text;
  } cases[] = {
      {"no socket", &missing, "No such file or directory"},
      {"on the loop thread", &on_loop,
       "bus " + GoQuote(silent.Address()) + ": dial on the loop thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.dialled->wait_for(DialBound()), std::future_status::ready);
    auto result = c.dialled->get();
    ASSERT_FALSE(result);
    EXPECT_FALSE(Is(result.error(), ErrDialTimedOut())) << result.error().What();
    EXPECT_NE(result.error().What().find(c.text), std::string::npos) << result.error().What();
  }
  // Nothing was dialled from the loop thread.
  EXPECT_FALSE(silent.Waiting());
}

// Callers that ask for the shared connection while its dial hangs share that one dial and fail
// with its time-out, the loop thread serving meanwhile; the next ask dials again and reaches
// the bus that listens there now, and keeps it.
TEST(SharedDialTest, AskersShareTheDialInFlightAndTheNextAskReachesTheBus) {
  tests::TempDir dir;
  const std::string socket = dir.Path() + "/bus";
  // Set before the first thread of the test starts, which might read the environment.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1), 0);
  Dialled first, second;
  std::future<void> served;
  // Made after the futures, so a dial that hangs ends with the socket before they are awaited.
  auto silent = std::make_unique<SilentSocket>(socket);
  first = std::async(std::launch::async, [] { return Connection::Session(); });
  const int conn = silent->Take(Bound(kBound));
  ASSERT_GE(conn, 0);
  second = std::async(std::launch::async, [] { return Connection::Session(); });
  EXPECT_TRUE(LoopServes(served));
  for (Dialled* asker : {&first, &second}) {
    ASSERT_EQ(asker->wait_for(DialBound()), std::future_status::ready);
    auto result = asker->get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrDialTimedOut())) << result.error().What();
  }
  // The second caller made no dial of its own.
  EXPECT_FALSE(silent->Waiting());
  EXPECT_TRUE(ClosedByPeer(conn, kBound));
  silent.reset();

  auto bus = tests::TestBus::Start(socket);
  ASSERT_TRUE(bus) << bus.error().What();
  auto shared = Connection::Session();
  ASSERT_TRUE(shared) << shared.error().What();
  auto id = (*shared)->Call(Context::Background(), kBusName, kBusPath, kBusInterface, "GetId",
                            Variant(), "(s)");
  EXPECT_TRUE(id) << id.error().What();
  auto again = Connection::Session();
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->get(), shared->get());
}

}  // namespace
}  // namespace vendaro::platform::bus

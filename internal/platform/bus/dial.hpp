// Dialling a message bus without holding the loop thread: GDBus connects, authenticates and
// says Hello on a worker of its own, the loop thread only starts the dial and takes its end,
// and whoever waits for the dial gives it up once its time-out has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/bus/connection.hpp"

typedef struct _GAsyncResult GAsyncResult;
typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;

namespace vendaro::platform::bus {

// One dial of a bus address, shared by everyone who waits for it.
class Connection::Dialling {
 public:
  // Starts dialling address, to be given up once timeout has passed. Refused on the loop
  // thread, which would never see the end of a dial while it waited for it.
  static Result<std::shared_ptr<Dialling>> Start(std::string address,
                                                 std::chrono::milliseconds timeout);
  ~Dialling();
  Dialling(const Dialling&) = delete;
  Dialling& operator=(const Dialling&) = delete;

  // Waits until the dial has ended: the connection, or why there is none. A waiter that finds
  // the time-out passed gives the dial up: it fails with ErrDialTimedOut from then on, and a
  // connection that still comes of it is closed.
  Result<std::shared_ptr<Connection>> Wait();
  // The dial's end, once it has one.
  std::optional<Result<std::shared_ptr<Connection>>> Ended();

 private:
  Dialling(std::string address, std::chrono::milliseconds timeout);
  // Takes GDBus's end of the dial, on the loop thread.
  static void Done(GObject* source, GAsyncResult* res, void* data);

  const std::string address_;
  const std::chrono::steady_clock::time_point deadline_;
  GCancellable* const cancel_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<Result<std::shared_ptr<Connection>>> end_;  // guarded by mu_
};

}  // namespace vendaro::platform::bus

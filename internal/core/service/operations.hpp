// The table of tracked operations of one daemon object: ids, a bounded pool of tasks, states,
// completion signals, the after-operation hook and the expiry of finished records.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/port/port.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/fair_share.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/pool.hpp"
#include "internal/platform/timer.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::service {

// Runs fn once after delay.
using Scheduler =
    std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> fn)>;

// How many operations of one table run at once; the rest wait, in the order they began. Each
// caller (Context::Caller) holds no more of them than stay free for the others, so one
// caller's stalled operations never keep another's waiting; the daemon's own operations (no
// caller) take any free place.
inline constexpr std::size_t kMaxRunningOperations = 32;

// How long a finished record stays readable, and what drops it then; how many run at once.
struct OperationsOptions {
  std::chrono::steady_clock::duration expiry = std::chrono::seconds(30);
  Scheduler schedule;  // empty: the process-wide timer thread
  std::size_t max_running = kMaxRunningOperations;
};

class Operations : public std::enable_shared_from_this<Operations> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Body = std::function<platform::Status(const platform::Context&)>;
  using Hook = std::function<void()>;

  Operations(Key, std::shared_ptr<port::OperationEmitter> emitter,
             std::shared_ptr<platform::Logger> logger, OperationsOptions options);

  void SetAfterOperation(Hook hook);

  // How much of a package text the record keeps (a batch's ids joined can be long).
  static constexpr size_t kMaxPackageText = 4096;

  // Records a pending operation under a fresh random id and returns the id. A package text
  // longer than kMaxPackageText is kept cut, ending in "…".
  std::string Begin(const api::OperationType& type, const std::string& package_id,
                    const api::Backend& backend, const api::Scope& scope);
  // Runs body on a task of the table's own pool and completes the operation with its
  // result. Beyond max_running, or beyond the share of ctx's caller, the body waits, pending,
  // until an earlier one has ended. The body's context ends when ctx ends or at Stop.
  void Run(const platform::Context& ctx, const std::string& id, Body body);
  // Ends the context of every running and queued operation (shutdown); later ones start
  // with an ended context.
  void Stop();
  void Progress(const std::string& id, double progress, const std::string& status);
  void Complete(const std::string& id, const platform::Status& result);

  bool InFlight() const;
  std::vector<api::Operation> ListActive() const;
  bool HasActive(const api::OperationType& type) const;
  std::optional<api::Operation> Get(const std::string& id) const;

 private:
  friend std::shared_ptr<Operations> NewOperations(std::shared_ptr<port::OperationEmitter>,
                                                   std::shared_ptr<platform::Logger>,
                                                   OperationsOptions);

  void Expire(const std::string& id);
  void RunHook();
  // Starts every waiting operation whose caller may take a running place now.
  void StartWaiting();
  void Started(const std::string& caller, const platform::Context& ctx, const std::string& id,
               Body body);

  struct Waiting {
    std::string caller;
    platform::Context ctx;
    std::string id;
    Body body;
  };

  std::shared_ptr<port::OperationEmitter> emitter_;
  std::shared_ptr<platform::Logger> logger_;
  OperationsOptions options_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, api::Operation> active_;
  Hook on_finish_;
  platform::Context life_ = platform::Context::Background();
  std::function<void()> end_life_;
  std::mutex run_mu_;  // running_, waiting_
  platform::FairShare<std::string> running_;
  std::deque<Waiting> waiting_;
  platform::TaskPool pool_;
};

// emitter and logger may be null: nothing is sent or logged then.
std::shared_ptr<Operations> NewOperations(std::shared_ptr<port::OperationEmitter> emitter,
                                          std::shared_ptr<platform::Logger> logger,
                                          OperationsOptions options = {});

}  // namespace vendaro::service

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
// Operations one caller may have pending or running at once in one table; beyond it a new one
// is refused with ErrTooManyOperations. Of each caller's finished operations, only this many
// newest stay readable until they expire: a caller whose operations fail at once cannot fill
// the table within the expiry.
inline constexpr std::size_t kMaxOperationsPerCaller = 128;

// "too many operations under way for this caller"
const platform::Error& ErrTooManyOperations();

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
  // How much of a failure's text the record, the completion signal and the log line keep: a
  // tool's error names its whole command line, which a batch makes megabytes long.
  static constexpr size_t kMaxErrorText = 16384;

  // Records a pending operation under a fresh random id and returns the id. A package text
  // longer than kMaxPackageText is kept cut, ending in "…".
  std::string Begin(const api::OperationType& type, const std::string& package_id,
                    const api::Backend& backend, const api::Scope& scope);
  // The same for the caller of ctx (Context::Caller), who holds at most
  // kMaxOperationsPerCaller of the table's pending and running operations: beyond them the
  // operation is refused with ErrTooManyOperations and nothing is recorded. The daemon's own
  // operations (no caller) are not counted.
  platform::Result<std::string> Begin(const platform::Context& ctx, const api::OperationType& type,
                                      const std::string& package_id, const api::Backend& backend,
                                      const api::Scope& scope);
  // Runs body on a task of the table's own pool and completes the operation with its
  // result. Beyond max_running, or beyond the share of ctx's caller, the body waits, pending,
  // until an earlier one has ended. The body's context ends when ctx ends or at Stop.
  void Run(const platform::Context& ctx, const std::string& id, Body body);
  // Ends the context of every running and queued operation (shutdown); later ones start
  // with an ended context.
  void Stop();
  void Progress(const std::string& id, double progress, const std::string& status);
  // A failure's text longer than kMaxErrorText is kept cut, ending in "…".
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
  // Steps of a completion before the hook: the record, the log line and the signals.
  void settle(const std::string& id, const platform::Status& result);
  // Drops the record of id once the expiry has passed.
  void expireLater(const std::string& id);
  // Under mu_: records op (and, for a caller, counts it as theirs).
  std::string record(api::Operation op, const std::string& caller);
  // Under mu_: the record of id has just finished; the caller's oldest finished record beyond
  // the bound goes.
  void finished(const std::string& id);
  // Runs the hook, or, while a run is under way on another task, has that task run it once
  // more after its run ends: every completion is followed by a run that begins after it, and
  // a burst of completions (one caller's operations that fail at once) costs one more run,
  // not one each that the others' completions queue behind.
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
  // What each caller holds in active_: operations not finished, and finished ones oldest
  // first; and whose each counted operation is.
  struct callerRecords {
    std::size_t unfinished = 0;
    std::deque<std::string> finished;
  };
  std::unordered_map<std::string, callerRecords> by_caller_;
  std::unordered_map<std::string, std::string> owner_;
  Hook on_finish_;
  std::mutex hook_mu_;  // hook_running_, hook_again_
  bool hook_running_ = false;
  bool hook_again_ = false;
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

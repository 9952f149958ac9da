// One task per backend for a request that asks several backends at once; the request waits
// for all of them, or, under a deadline, until the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/service/guard.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/pool.hpp"

namespace vendaro::service {

template <class T>
struct Outcome {
  api::Backend name;
  platform::Result<T> result;
};

// A query of a fan-out: what it is called in the log and how long each backend has.
struct QueryLimit {
  std::string query;
  platform::Duration deadline;
  platform::Logger* log = nullptr;  // told of every backend that missed the deadline
};

namespace fanout_detail {

template <class T>
struct Shared {
  std::function<platform::Result<T>(const namedBackend&, const platform::Context&)> call;
  std::function<void(const Outcome<T>&)> after;
  std::mutex mu;
  std::condition_variable done;
  std::vector<Outcome<T>> outcomes;
  std::vector<bool> answered;
  std::vector<api::Backend> missed;  // ran into their own deadline
  std::size_t pending = 0;
  bool closed = false;  // the request has gone: late outcomes are dropped
};

// Runs every task on the process's task pool; one that finds no free worker runs here, so a
// request that waits on its tasks never waits for a worker that it holds itself.
template <class T>
std::vector<Outcome<T>> Run(const platform::Context& ctx, const std::vector<namedBackend>& backends,
                            std::shared_ptr<Shared<T>> shared,
                            const std::optional<QueryLimit>& limit) {
  shared->answered.assign(backends.size(), false);
  shared->outcomes.reserve(backends.size());
  shared->pending = backends.size();
  // One deadline for the whole request: a task that runs late (on the caller's thread, after
  // the others) has only what is left of it.
  std::optional<platform::Context::Clock::time_point> until;
  if (limit) {
    until = platform::Context::Clock::now() + limit->deadline;
    if (auto own = ctx.Deadline(); own && *own < *until) until = *own;
  }
  const auto task = [](const std::shared_ptr<Shared<T>>& s, const namedBackend& entry,
                       std::size_t index, const platform::Context& parent,
                       std::optional<platform::Context::Clock::time_point> until) {
    auto [c, cancel] =
        until ? platform::WithDeadline(parent, *until) : platform::WithCancel(parent);
    const bool late = until && platform::Context::Clock::now() >= *until;
    Outcome<T> outcome{entry.name,
                       late ? platform::Result<T>(platform::Fail(platform::ErrDeadlineExceeded()))
                            : Guarded([&] { return s->call(entry, c); })};
    // A backend that keeps time by the deadline itself (a tool run bounded by what is left)
    // fails at it before the context's own timer has ended the context.
    const bool missed = !outcome.result && until && !parent.Done() &&
                        (late || platform::Context::Clock::now() >= *until ||
                         (c.Err() && platform::Is(*c.Err(), platform::ErrDeadlineExceeded())));
    cancel();
    if (s->after) {
      try {
        s->after(outcome);
      } catch (...) {
        // A failed report loses only that report.
      }
    }
    std::lock_guard lock(s->mu);
    if (s->closed) return;
    if (missed) s->missed.push_back(entry.name);
    s->answered[index] = true;
    s->outcomes.push_back(std::move(outcome));
    if (--s->pending == 0) s->done.notify_all();
  };
  for (std::size_t i = 0; i < backends.size(); ++i) {
    auto job = [shared, entry = backends[i], i, ctx, until, task] {
      task(shared, entry, i, ctx, until);
    };
    if (!platform::TaskPool::Default().TrySubmit(job)) job();
  }
  std::unique_lock lock(shared->mu);
  if (!until) {
    shared->done.wait(lock, [&] { return shared->pending == 0; });
    return std::move(shared->outcomes);
  }
  shared->done.wait_until(lock, *until, [&] { return shared->pending == 0; });
  shared->closed = true;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    if (shared->answered[i]) continue;
    shared->missed.push_back(backends[i].name);
    shared->outcomes.push_back({backends[i].name, platform::Fail(platform::ErrDeadlineExceeded())});
  }
  if (limit->log != nullptr) {
    for (const auto& name : shared->missed) {
      limit->log->Warn("backend missed its deadline",
                       {{"backend", name}, {"query", limit->query}, {"deadline", limit->deadline}});
    }
  }
  return std::move(shared->outcomes);
}

}  // namespace fanout_detail

// Calls call(entry) for every entry on a task of its own and waits for all of them. The
// outcomes come in the order the tasks finished; an exception is that backend's error.
// after(outcome), when given, runs on the task once its outcome is known.
template <class T>
std::vector<Outcome<T>> FanOut(const std::vector<namedBackend>& backends,
                               std::function<platform::Result<T>(const namedBackend&)> call,
                               std::function<void(const Outcome<T>&)> after = {}) {
  auto shared = std::make_shared<fanout_detail::Shared<T>>();
  shared->call = [call = std::move(call)](const namedBackend& b, const platform::Context&) {
    return call(b);
  };
  shared->after = std::move(after);
  return fanout_detail::Run<T>(platform::Context::Background(), backends, std::move(shared),
                               std::nullopt);
}

// Asks every backend under the request's one deadline (the limit's, or ctx's when that comes
// first): a backend that has not answered when it passes counts as failed with "context deadline
// exceeded" and is logged; the others answer as usual. The request returns by the deadline, so call
// must own what it uses (a late task outlives the request).
template <class T>
std::vector<Outcome<T>> FanOut(
    const platform::Context& ctx, const QueryLimit& limit,
    const std::vector<namedBackend>& backends,
    std::function<platform::Result<T>(const namedBackend&, const platform::Context&)> call) {
  auto shared = std::make_shared<fanout_detail::Shared<T>>();
  shared->call = std::move(call);
  return fanout_detail::Run<T>(ctx, backends, std::move(shared), limit);
}

// One backend's answer to a query under a deadline, as FanOut gives it.
template <class T>
platform::Result<T> AskOne(
    const platform::Context& ctx, const QueryLimit& limit, const namedBackend& backend,
    std::function<platform::Result<T>(const namedBackend&, const platform::Context&)> call) {
  auto outcomes = FanOut<T>(ctx, limit, {backend}, std::move(call));
  return std::move(outcomes.front().result);
}

}  // namespace vendaro::service

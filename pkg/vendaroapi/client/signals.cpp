// The operation signals of the target object, handed to the caller's handlers on a
// dispatcher task of the client's own.
#include <condition_variable>
#include <deque>
#include <thread>

#include "pkg/vendaroapi/client/client.hpp"

namespace vendaro::api::client {

namespace bus = platform::bus;
using platform::Fail;

struct Client::Dispatch {
  std::string prefix;  // interfaceName + "."
  OperationProgressHandler progress;
  OperationCompletedHandler completed;
  UpdatesAvailableHandler updates;
  LicenseRequiredHandler license;

  // The queue has no fixed number of slots. Signals are pushed from the bus library's loop
  // thread, which every connection of the process shares: a full queue could only block that
  // thread (stalling all bus traffic, and for good if a handler calls the daemon) or drop
  // signals (a lost OperationCompleted leaves the caller waiting forever). Signals come only
  // from the daemon's own name, so what waits here is what the daemon sent while a handler ran.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bus::Signal> queue;
  bool closed = false;
  uint64_t subscription = 0;

  void Push(const bus::Signal& sig) {
    std::lock_guard lock(mu);
    if (closed) return;
    queue.push_back(sig);
    cv.notify_one();
  }

  void CloseQueue() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_one();
  }

  // Runs until the queue is closed; signals still queued then are dropped.
  void Run() {
    for (;;) {
      bus::Signal sig;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (closed) return;
        sig = std::move(queue.front());
        queue.pop_front();
      }
      try {
        Deliver(sig);
      } catch (...) {
        // A failing handler does not end the subscription.
      }
    }
  }

  void Deliver(const bus::Signal& sig) const {
    const std::string name = sig.interface + "." + sig.member;
    const bus::Variant& body = sig.body;
    auto text = [&](size_t i) { return body.At(i).AsString().value_or(""); };
    if (name == prefix + "OperationProgress") {
      if (progress && body.Size() >= 3) {
        progress(text(0), body.At(1).AsDouble().value_or(0), text(2));
      }
    } else if (name == prefix + "OperationCompleted") {
      if (completed && body.Size() >= 3) {
        completed(text(0), body.At(1).AsBool().value_or(false), text(2));
      }
    } else if (name == prefix + "UpdatesAvailable") {
      if (updates && body.Size() >= 1) updates(body.At(0).AsUint32().value_or(0));
    } else if (name == prefix + "LicenseRequired") {
      if (license && body.Size() >= 3) license(text(0), text(1), Names(text(2)));
    }
  }

  // The package names of a JSON list; what decodes before a fault is kept.
  static std::vector<std::string> Names(const std::string& json) {
    std::vector<std::string> names;
    auto parsed = platform::ParseJson(json);
    if (!parsed || !parsed->is_array()) return names;
    for (const auto& item : *parsed) {
      if (!item.is_string()) break;
      names.push_back(item.get<std::string>());
    }
    return names;
  }
};

platform::Status Client::SubscribeOperations(OperationProgressHandler progress,
                                             OperationCompletedHandler completed,
                                             UpdatesAvailableHandler updates,
                                             LicenseRequiredHandler license) {
  std::lock_guard lock(mu_);
  if (sig_) return Fail("already subscribed");
  auto d = std::make_shared<Dispatch>();
  d->prefix = tgt_.interfaceName + ".";
  d->progress = std::move(progress);
  d->completed = std::move(completed);
  d->updates = std::move(updates);
  d->license = std::move(license);
  // Signals only from the daemon's name, on its path and interface.
  std::weak_ptr<Dispatch> weak = d;
  auto sub = conn_->Subscribe(
      {.sender = tgt_.serviceName, .path = tgt_.objectPath, .interface = tgt_.interfaceName},
      [weak](const bus::Signal& sig) {
        if (auto target = weak.lock()) target->Push(sig);
      });
  if (!sub) return Fail(platform::Wrap("add signal match", sub.error()));
  // The bus takes our messages in order: once this call is answered, the match rule is in
  // place and no signal sent after our return is missed.
  auto synced = conn_->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                            bus::kBusInterface, "GetId", bus::Variant(), "(s)");
  if (!synced) {
    conn_->Unsubscribe(*sub);
    return Fail(platform::Wrap("add signal match", synced.error()));
  }
  d->subscription = *sub;
  sig_ = d;
  std::thread([d] { d->Run(); }).detach();
  return platform::Ok();
}

platform::Status Client::Close() {
  std::lock_guard lock(mu_);
  if (!sig_ || sig_closed_) return platform::Ok();
  conn_->Unsubscribe(sig_->subscription);
  sig_->CloseQueue();
  sig_closed_ = true;
  return platform::Ok();
}

Client::~Client() { (void)Close(); }

}  // namespace vendaro::api::client

/*
 * Implements cancellation contexts as a tree of shared State: copies of a Context share one State,
 * and a child holds its parent's State and, unless the parent is endless, a stop callback that
 * ends the child with the parent's reason. An end is recorded once, under the lock, before the
 * stop source is signalled, and deadlines end contexts through the shared timer queue.
 */
#include "internal/platform/context.hpp"

#include <condition_variable>
#include <mutex>

#include "internal/platform/timer.hpp"

namespace vendaro::platform {

// Never destroyed: the timer thread ends contexts with them until the process is gone, also
// while a program's static objects are being destroyed after main returned.
const Error& ErrCanceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::string caller;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::optional<TimerQueue::Id> timer;
  // Nothing ends it: Background, and a child of it that only names its caller. A child of such
  // a context needs no link to it, and every call of the daemons makes one: their links would
  // all be made and undone on the one stop state of Background, whose lock they would share.
  bool endless = false;

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      // Only the first reason sticks: a later cancel or deadline leaves err as it is, and no
      // second stop is requested.
      if (err) return;
      err = why;
    }
    source.request_stop();
  }

  ~State() {
    // A context dropped before its deadline takes its timer off the queue; the timer's callback
    // holds the state only weakly, so it would find nothing to end anyway.
    if (timer) TimerQueue::Default().Cancel(*timer);
  }
};

Context Context::Background() {
  static const Context background([] {
    auto state = std::make_shared<State>();
    state->endless = true;
    return state;
  }());
  return background;
}

// Done reads the stop source without the lock; since Cancel records err before it requests the
// stop, a context found Done always has Err set.
bool Context::Done() const { return state_->source.stop_requested(); }
std::stop_token Context::StopToken() const { return state_->source.get_token(); }
std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  const auto left = *state_->deadline - Clock::now();
  return left.count() < 0 ? Duration(0) : std::chrono::duration_cast<Duration>(left);
}

const std::string& Context::Caller() const { return state_->caller; }

bool Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto token = StopToken();
  // The predicate is never true, so the wait ends only when d passes or the token is asked to
  // stop.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

std::shared_ptr<Context::State> Context::NewChild(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  child->caller = parent.state_->caller;
  child->parent = parent.state_;
  if (parent.state_->endless) return child;
  std::weak_ptr<State> weak = child;
  std::shared_ptr<State> parent_state = parent.state_;
  // If the parent has already stopped, std::stop_callback runs this at once during emplace, so a
  // child of an ended parent starts out ended.
  child->parent_link.emplace(parent.StopToken(), std::function<void()>([weak, parent_state] {
                               auto self = weak.lock();
                               if (!self) return;
                               std::optional<Error> why;
                               {
                                 std::lock_guard lock(parent_state->mu);
                                 why = parent_state->err;
                               }
                               // The child ends with the parent's reason, such as
                               // ErrDeadlineExceeded when the parent's deadline passed;
                               // ErrCanceled is used only if none is recorded.
                               self->Cancel(why ? *why : ErrCanceled());
                             }));
  return child;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = Context::NewChild(parent);
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  auto state = Context::NewChild(parent);
  // The child keeps the earlier of the two deadlines: under a parent ending in 10s, asking for 30s
  // keeps 10s, while asking for 5s gives 5s.
  if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
  std::weak_ptr<Context::State> weak = state;
  // A child already ended through its parent needs no timer.
  if (!state->source.stop_requested()) {
    state->timer = TimerQueue::Default().At(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
    });
  }
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Context::Clock::now() +
                                  std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

Context WithCaller(const Context& parent, std::string caller) {
  auto state = Context::NewChild(parent);
  state->caller = std::move(caller);
  // Naming a caller cannot end a context, so a child of Background stays endless and its own
  // children skip the parent link as well.
  state->endless = parent.state_->endless;
  return Context(state);
}

}  // namespace vendaro::platform

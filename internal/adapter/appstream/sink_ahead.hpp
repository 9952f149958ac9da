// Handing decoded components to their sink on a thread of its own, so that a load compiles
// one component while the parser decodes the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/adapter/appstream/parser.hpp"

namespace vendaro::appstream {

// A ComponentSink (through sink()) that passes each component on to `next`, in order, on a
// thread of its own. At most `depth` components wait for it; a component handed over when
// they are waiting waits for room, so a catalogue is never held beyond that many whatever
// its size. A component `next` is done with is freed by the caller's thread, at its next
// hand-over or at Finish, where its memory came from and is taken again. Without a thread to
// run on, `next` runs on the caller's. Finish waits until
// `next` has taken every component handed over and rethrows what it threw (once it threw,
// it is given none); the destructor finishes. Until Finish returns, `next` must touch nothing
// that the caller uses, and nothing may be handed over after it.
class SinkAhead {
 public:
  explicit SinkAhead(ComponentSink next, size_t depth = 8);
  ~SinkAhead();
  SinkAhead(const SinkAhead&) = delete;
  SinkAhead& operator=(const SinkAhead&) = delete;

  const ComponentSink& sink() const { return sink_; }
  void Finish();

 private:
  void Put(Component&& c);
  void Run();

  ComponentSink next_;
  ComponentSink sink_;
  size_t depth_;
  size_t batch_;  // an idle thread is woken once this many wait, or at the end
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Component> waiting_;
  std::vector<Component> spent_;  // taken, to be freed by the caller's next hand-over
  bool taker_waits_ = false;
  bool putter_waits_ = false;
  bool done_ = false;  // nothing more comes
  std::exception_ptr failed_;
  std::thread thread_;
};

}  // namespace vendaro::appstream

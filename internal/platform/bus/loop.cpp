/*
 * Starts one detached thread on first use, running a GLib main loop on a context of its own, and
 * lets other threads run work there and wait for it to finish.
 */
#include "internal/platform/bus/loop.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace vendaro::platform::bus {
namespace {

struct Loop {
  GMainContext* context = g_main_context_new();
  std::thread::id thread_id;
};

// Never destroyed: the loop runs until the process ends.
Loop& TheLoop() {
  static Loop* loop = [] {
    auto* l = new Loop();
    std::promise<std::thread::id> started;
    auto started_future = started.get_future();
    std::thread([l, &started] {
      g_main_context_push_thread_default(l->context);
      GMainLoop* main_loop = g_main_loop_new(l->context, FALSE);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(main_loop);
    }).detach();
    // Waiting here keeps the reference to started valid until the thread has used it, and makes
    // thread_id known before anyone asks OnLoopThread.
    l->thread_id = started_future.get();
    return l;
  }();
  return *loop;
}

gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

}  // namespace

GMainContext* LoopContext() { return TheLoop().context; }

bool OnLoopThread() { return std::this_thread::get_id() == TheLoop().thread_id; }

void RunOnLoop(const std::function<void()>& fn) {
  // On the loop thread the work runs directly: waiting for the loop to run it would wait on this
  // very thread and never end.
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  std::function<void()> task = [&] {
    fn();
    done.set_value();
  };
  g_main_context_invoke(LoopContext(), RunOnce, &task);
  done.get_future().wait();
}

}  // namespace vendaro::platform::bus

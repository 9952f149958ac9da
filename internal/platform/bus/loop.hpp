// The one thread of the process that runs the GLib main loop. Method dispatch, signal
// callbacks and name watches of every connection run on it, so they must be short: method
// handlers are handed to tasks of their own before any work is done.
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;

namespace vendaro::platform::bus {

// The loop's context, started on first use.
GMainContext* LoopContext();

// Runs fn on the loop thread and returns when it has run (directly when already on it).
void RunOnLoop(const std::function<void()>& fn);

// True on the loop thread.
bool OnLoopThread();

}  // namespace vendaro::platform::bus

// Keeps a private temporary directory from filling up: when the service manager gave the
// daemon a "/tmp" of its own, the top-level entries of the temporary directory that have
// not changed for 15 minutes are removed, once at start and then every 15 minutes while no
// operation is in flight. A shared "/tmp" is never touched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::tmpsweep {

using namespace std::chrono_literals;

// What the sweeper looks at. The defaults are the running system; tests point them at
// fixtures.
struct Options {
  // The mount table searched for a private "/tmp".
  std::string mountinfo = "/proc/self/mountinfo";
  // The directory whose mount is the private one; swept when TMPDIR is empty.
  std::string tmp = "/tmp";
  // The value of TMPDIR.
  std::function<std::string()> tmpdir;
  // The wall clock entry ages are measured against.
  std::function<platform::Time()> now;
  platform::Duration max_age = 15min;
  platform::Duration interval = 15min;
};

// True while work is in flight; the tick is skipped then.
using BusyProbe = std::function<bool()>;

// Sweeps once on the caller's task, then every interval on the timer thread until ctx
// ends. logger and busy may be null.
void Start(const platform::Context& ctx, std::shared_ptr<platform::Logger> logger, BusyProbe busy,
           Options opts = {});

// One sweep of TMPDIR (or "/tmp") when "/tmp" is a private mount and TMPDIR lies on it.
void Sweep(const std::shared_ptr<platform::Logger>& logger, const Options& opts = {});

// A "/tmp" line of the mount table whose root lies in a "systemd-private-" directory.
bool isPrivate(const Options& opts = {});

// Removes the old top-level entries of dir and logs what it did.
void sweep(const std::string& dir, platform::Logger* logger, const Options& opts = {});

}  // namespace vendaro::tmpsweep

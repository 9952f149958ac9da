// Starting a built poller in a daemon: its schedule follows the facade's settings changes
// and its loop runs on a task of its own.
#pragma once

#include <memory>

#include "internal/adapter/poller/poller.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::poller {

// Installs the facade's settings applier (a failed Apply is logged as "poller apply failed")
// and runs the poller's Run with ctx on a detached task. Every settings change reaches the
// poller through cron, the guard its start-up settings went through.
void Start(std::shared_ptr<Poller> poller, service::Vendaro& facade, const platform::Context& ctx,
           std::shared_ptr<platform::Logger> logger, std::shared_ptr<CronGuard> cron);

}  // namespace vendaro::poller

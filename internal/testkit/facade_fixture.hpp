// A facade wired to fakes: recording emitter, manually fired expiry timers, fake priority
// provider and settings store, and a capturing logger at debug level.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"
#include "internal/testkit/fake_stores.hpp"
#include "internal/testkit/manual_timer.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::testkit {

// The context that bus requests pass: never cancelled.
inline constexpr auto& bg = Background;

struct FacadeFixture {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  ManualTimer timer;
  std::shared_ptr<FakePriorityProvider> priority = std::make_shared<FakePriorityProvider>();
  std::shared_ptr<FakeSettingsStore> store = std::make_shared<FakeSettingsStore>();
  platform::CapturingLogger log;
  std::shared_ptr<service::Operations> ops;
  std::shared_ptr<service::Vendaro> vendaro;

  explicit FacadeFixture(api::DaemonSettings settings = api::DefaultDaemonSettings(),
                         api::Scope scope = api::kScopeSystem);

  // Waits for the operation's completion signal; nullopt when it did not come in time.
  std::optional<Signal> Done(const std::string& id) const { return emitter->WaitCompleted(id); }
};

}  // namespace vendaro::testkit

/*
 * Builds the operations service on the emitter, logger and manual timer, then the facade over it
 * and the fakes; ops must exist first.
 */
#include "internal/testkit/facade_fixture.hpp"

namespace vendaro::testkit {

FacadeFixture::FacadeFixture(api::DaemonSettings settings, api::Scope scope) {
  service::OperationsOptions options;
  options.schedule = timer.Scheduler();
  ops = service::NewOperations(emitter, log.logger(), options);
  vendaro = service::NewVendaro(std::move(scope), ops, priority, store, log.logger(),
                                std::move(settings));
}

}  // namespace vendaro::testkit

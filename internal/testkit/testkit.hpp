// The shared test kit: fake backends with capabilities chosen by type, a recording emitter,
// fake priority provider, settings store, identity resolver and OS-image manager, fake
// command-line tools and scratch directories.
#pragma once

#include "internal/testkit/facade_fixture.hpp"
#include "internal/testkit/fake_backend.hpp"
#include "internal/testkit/fake_core.hpp"
#include "internal/testkit/fake_identity.hpp"
#include "internal/testkit/fake_os_manager.hpp"
#include "internal/testkit/fake_stores.hpp"
#include "internal/testkit/fake_tool.hpp"
#include "internal/testkit/gate.hpp"
#include "internal/testkit/manual_timer.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"

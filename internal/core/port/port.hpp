// Every contract between the core and the components around it.
#pragma once

#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/port/facade.hpp"
#include "internal/core/port/identity.hpp"
#include "internal/core/port/os.hpp"

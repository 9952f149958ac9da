// Every shared record, name, default and error of vendaro.
#pragma once

#include "pkg/vendaroapi/appimage_settings.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/errors.hpp"
#include "pkg/vendaroapi/flatpakref.hpp"
#include "pkg/vendaroapi/operation.hpp"
#include "pkg/vendaroapi/os.hpp"
#include "pkg/vendaroapi/package.hpp"
#include "pkg/vendaroapi/priority.hpp"
#include "pkg/vendaroapi/types.hpp"

// Configuration files and secrets of both daemons.
#pragma once

#include "internal/adapter/config/appimage.hpp"
#include "internal/adapter/config/daemon.hpp"
#include "internal/adapter/config/paths.hpp"
#include "internal/adapter/config/priority.hpp"
#include "internal/adapter/config/provider.hpp"
#include "internal/adapter/config/secret.hpp"

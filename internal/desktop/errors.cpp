/*
 * Defines the three sentinel errors of desktop rewriting, each a function-local static built on
 * first call and returned by reference, so every caller matches against one shared object.
 */
#include "internal/desktop/desktop.hpp"

namespace vendaro::desktop {

const platform::Error& ErrNoDesktopEntry() {
  static const platform::Error err("no [Desktop Entry] group");
  return err;
}

const platform::Error& ErrNotApplication() {
  static const platform::Error err("not an application entry");
  return err;
}

const platform::Error& ErrProgramNotInBackend() {
  static const platform::Error err("exec program not in backend");
  return err;
}

}  // namespace vendaro::desktop

// Whether the bus client that called a state-changing member may go on: root always passes;
// anyone else is asked about through polkit, and a yes is kept for that client's connection
// and that action until the client leaves the bus.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::dbus::system {

class Authorizer {
 public:
  Authorizer();

  // Stores the connection and, the first time only, starts the grant watcher.
  void SetConn(std::shared_ptr<platform::bus::Connection> conn);

  // None when sender may proceed with action; otherwise "authorization unavailable",
  // "polkit check: %w" or api::ErrPermissionDenied() itself.
  platform::Status Authorize(const std::string& sender, const std::string& action);

  // A grant is kept for sender and action (for diagnostics and tests).
  bool Held(const std::string& sender, const std::string& action) const;

 private:
  // The grant table, shared with the watcher's subscription.
  struct Grants {
    mutable std::mutex mu;
    std::map<std::string, std::set<std::string>> by_sender;
  };

  std::shared_ptr<platform::bus::Connection> connection() const;
  bool isRoot(platform::bus::Connection& conn, const std::string& sender) const;
  bool held(const std::string& sender, const std::string& action) const;
  void hold(const std::string& sender, const std::string& action);
  void watchDisconnects(platform::bus::Connection& conn);

  mutable std::mutex conn_mu_;
  std::shared_ptr<platform::bus::Connection> conn_;
  std::once_flag setup_;
  std::shared_ptr<Grants> grant_;
};

std::shared_ptr<Authorizer> NewAuthorizer();

}  // namespace vendaro::dbus::system

// The OS-image manager of the system daemon: the booted, staged and rollback deployments of
// the machine, upgrade checks, and staging an upgrade, switching the image and rolling back,
// all by running the bootc command-line tool afresh for every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/port/emitter.hpp"
#include "internal/core/port/os.hpp"

namespace vendaro::bootc {

class Adapter : public port::OSManager {
 public:
  explicit Adapter(std::shared_ptr<port::OperationEmitter> emitter);

  platform::Result<api::OSStatus> CheckUpgrade(const platform::Context& ctx) override;
  platform::Status Rollback(const platform::Context& ctx, const std::string& operation_id) override;
  platform::Result<api::OSStatus> Status(const platform::Context& ctx) override;
  // image is passed as one argument; an empty one, or one that bootc could take for an
  // option (a leading "-"), is refused before anything runs.
  platform::Status Switch(const platform::Context& ctx, const std::string& operation_id,
                          const std::string& image) override;
  platform::Status Upgrade(const platform::Context& ctx, const std::string& operation_id) override;

 private:
  // Runs bootc with args, standard output and error as one stream: progress 0.05 with the
  // label first, then every non-empty line, its fraction raised by 0.05 up to 0.9. A failure
  // names the last five non-empty lines.
  platform::Status runStreaming(const platform::Context& ctx, const std::string& operation_id,
                                const std::string& label, std::vector<std::string> args) const;
  void emit(const std::string& operation_id, double fraction, const std::string& text) const;

  std::shared_ptr<port::OperationEmitter> emitter_;
};

// The manager; emitter (the OS-image object's) may be null, then no progress is sent.
std::shared_ptr<Adapter> New(std::shared_ptr<port::OperationEmitter> emitter);

// The error of a failed command: "<subject>: <standard error>" when the command ran, failed
// and had its standard error captured apart with something in it, else "<subject>: <cause>".
platform::Error runErr(const std::string& subject, const platform::Error& cause);

}  // namespace vendaro::bootc

// pyftpdlib serving a fresh directory tree on 127.0.0.1, for the tests of the FTP provider
// and of the backend that drives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::appimage::providers {

class PyFtpServer {
 public:
  PyFtpServer() {
    namespace fs = platform::fs;
    namespace process = platform::process;
    using platform::Context;
    root_ = fs::MkdirTemp("", "providers-ftp-").value();
    for (const char* file : {"pub/app/App-1.9.AppImage", "pub/app/App-1.10.AppImage",
                             "pub/app/readme.txt", "pub/spaced/My App-2.AppImage"}) {
      const std::string path = root_ + "/" + file;
      EXPECT_TRUE(fs::MkdirAll(fs::Dir(path), 0755).has_value());
      EXPECT_TRUE(fs::WriteFileAtomic(path, "x", 0644).has_value());
    }
    // Bounds the server's life should a test hang.
    std::tie(ctx_, cancel_) =
        platform::WithTimeout(Context::Background(), std::chrono::seconds(60));
    process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {VENDARO_PROVIDERS_TESTDATA "/ftpserver.py", root_};
    cmd.stdout_mode = process::Stdout::kPipe;
    proc_ = std::move(process::Process::Start(ctx_, cmd).value());
    std::string line;
    if (proc_->ReadLine(64, line) == process::LineStatus::kLine) port_ = std::stoi(line);
  }
  ~PyFtpServer() {
    namespace fs = platform::fs;
    proc_.reset();  // kills the server's process group
    cancel_();
    (void)fs::RemoveAll(root_);
  }
  std::string URL(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  // The served directory tree.
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  platform::Context ctx_ = platform::Context::Background();
  std::function<void()> cancel_;
  std::unique_ptr<platform::process::Process> proc_;
  int port_ = 0;
};

}  // namespace vendaro::appimage::providers

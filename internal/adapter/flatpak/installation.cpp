#include <array>
#include <string_view>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/command.hpp"
#include "internal/adapter/flatpak/parse.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

namespace process = platform::process;

platform::Result<std::string> Adapter::InstallationStamp() {
  auto base = appstream::FlatpakBaseDir(scope_);
  if (!base) return platform::Fail(base.error());
  return platform::fs::ChangeStamp(platform::fs::Join(*base, ".changed"));
}

platform::Result<std::vector<std::string>> Adapter::ListInstalledIDs(const platform::Context& ctx) {
  // The listing ListInstalled reads, taking the rows it takes; of each only the application.
  auto c = cmd({"list", "--app", "--columns=application,name,version,branch,arch,size,origin"},
               false, /*parsed=*/true);
  c.stdout_mode = process::Stdout::kPipe;
  c.stderr_mode = process::Stderr::kCapture;
  auto started = process::Process::Start(ctx, c);
  if (!started) return platform::Fail(platform::Wrap("flatpak list", toolError(started.error())));
  process::Process& tool = **started;
  std::vector<std::string> ids;
  std::string line;
  process::LineStatus read;
  while ((read = tool.ReadLine(kLineLimit, line)) == process::LineStatus::kLine) {
    const std::string_view text = platform::TrimSpace(line);
    std::array<std::string_view, 2> row;
    if (!text.empty() && viewColumns(text, row) >= 2) ids.emplace_back(row[0]);
  }
  if (auto st = tool.Wait(); !st) {
    return platform::Fail(platform::Wrap("flatpak list", toolError(st.error())));
  }
  if (read == process::LineStatus::kTooLong) {
    return platform::Fail(
        platform::Errorf("flatpak list: an output line is longer than {} bytes", kLineLimit));
  }
  return ids;
}

}  // namespace vendaro::flatpak

/*
 * Reads the installation's change stamp and streams flatpak list, one row at a time.
 * eachInstalledRow starts the tool and hands each nonblank row, split into up to seven columns, to
 * the callback. It then waits for the tool and reports an exit failure or an overlong line.
 * ListInstalledIDs uses it to collect the first column.
 */
#include <array>
#include <functional>
#include <span>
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
  // The stamp comes from the ".changed" file under the base directory; an unknown base directory
  // is returned as the error.
  return platform::fs::ChangeStamp(platform::fs::Join(*base, ".changed"));
}

platform::Status Adapter::eachInstalledRow(
    const platform::Context& ctx,
    const std::function<void(std::span<const std::string_view>)>& take) const {
  auto c = cmd({"list", "--app", "--columns=application,name,version,branch,arch,size,origin"},
               false, /*parsed=*/true);
  // Output is piped and read line by line instead of being collected whole.
  c.stdout_mode = process::Stdout::kPipe;
  c.stderr_mode = process::Stderr::kCapture;
  auto started = process::Process::Start(ctx, c);
  if (!started) return platform::Fail(platform::Wrap("flatpak list", toolError(started.error())));
  process::Process& tool = **started;
  std::string line;
  process::LineStatus read;
  // The loop ends on the first status that is not a line: end of output, a line over kLineLimit,
  // or a read failure.
  while ((read = tool.ReadLine(kLineLimit, line)) == process::LineStatus::kLine) {
    const std::string_view text = platform::TrimSpace(line);
    if (text.empty()) continue;
    std::array<std::string_view, 7> row;
    // Rows with fewer than two columns are skipped; unfilled slots stay as empty views, and row[0]
    // is the application id.
    if (viewColumns(text, row) >= 2) take(row);
  }
  // Wait comes first so that the tool is reaped even after an overlong line, and an exit failure
  // is reported ahead of the length error.
  if (auto st = tool.Wait(); !st) {
    return platform::Fail(platform::Wrap("flatpak list", toolError(st.error())));
  }
  if (read == process::LineStatus::kTooLong) {
    return platform::Fail(
        platform::Errorf("flatpak list: an output line is longer than {} bytes", kLineLimit));
  }
  return platform::Ok();
}

platform::Result<std::vector<std::string>> Adapter::ListInstalledIDs(const platform::Context& ctx) {
  std::vector<std::string> ids;
  auto listed = eachInstalledRow(
      ctx, [&](std::span<const std::string_view> row) { ids.emplace_back(row[0]); });
  if (!listed) return platform::Fail(listed.error());
  return ids;
}

}  // namespace vendaro::flatpak

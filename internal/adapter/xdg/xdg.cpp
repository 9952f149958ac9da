/*
 * Runs the desktop-entry publish and the cache refresh that follows it. Publisher holds
 * publish_mu_ for a whole publish, so publishes take turns. Each publish calls Generate with the
 * shared RecordStore, keeps a successful Result in last_ under the separate last_mu_, and then
 * runs UpdateCaches and logs. LastDuplicates takes only last_mu_, so it reads the last result
 * while a publish is still running.
 */
#include "internal/adapter/xdg/xdg.hpp"

#include "internal/adapter/xdg/record.hpp"
#include "internal/adapter/xdg/walk.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::xdg {

using platform::Attr;

platform::Status UpdateCaches(const std::string& share_dir, platform::Duration limit) {
  const std::string apps = joinPath(share_dir, "applications");
  platform::process::Command cmd;
  cmd.program = "update-desktop-database";
  cmd.args = {apps};
  cmd.stdout_mode = platform::process::Stdout::kPipe;
  cmd.stderr_mode = platform::process::Stderr::kMerge;
  // The deadline context is stopped as soon as Collect returns, whether the run succeeded or not.
  auto [ctx, stop] = platform::WithTimeout(platform::Context::Background(), limit);
  auto run = platform::process::Collect(ctx, std::move(cmd));
  stop();
  // Because stderr is merged into the pipe, run.out holds the tool's whole output, and it is
  // appended after the cause.
  if (!run.status)
    return platform::Fail(platform::WrapText(
        "update-desktop-database " + apps + ": " + run.status.error().What() + ": " + run.out,
        run.status.error()));
  return platform::Ok();
}

Publisher::Publisher(std::string share_dir, std::shared_ptr<platform::Logger> logger,
                     std::shared_ptr<RecordStore> record)
    : share_dir_(std::move(share_dir)),
      logger_(logger ? std::move(logger) : platform::Logger::Default()),
      record_(std::move(record)) {}

void Publisher::Publish(const std::vector<Source>& sources) {
  // The lock is held through generation, the cache update and the logging, so a second Publish
  // waits for all of them.
  std::lock_guard lock(publish_mu_);
  auto res = Generate(share_dir_, sources, *record_);
  if (!res) {
    logger_->Warn("desktop entry publish failed",
                  {Attr("dir", share_dir_), Attr("error", res.error())});
    // Returning here leaves last_ untouched, so LastDuplicates keeps reporting the previous
    // successful publish.
    return;
  }
  {
    // Only the copy into last_ runs under last_mu_, which keeps LastDuplicates from waiting on the
    // whole publish.
    std::lock_guard last(last_mu_);
    last_ = *res;
  }
  // A failed cache update is only logged; the entries are already written and last_ already holds
  // the new result.
  if (auto st = UpdateCaches(share_dir_); !st)
    logger_->Warn("desktop database update failed",
                  {Attr("dir", share_dir_), Attr("error", st.error())});
  logger_->Info("published desktop entries",
                {Attr("dir", share_dir_), Attr("count", res->Written.size()),
                 Attr("icons", res->Icons), Attr("iconPaths", res->IconPaths),
                 Attr("duplicates", res->Duplicates.size()), Attr("skipped", res->Skipped.size())});
  for (const Duplicate& d : res->Duplicates)
    logger_->Info("app installed from two backends",
                  {Attr("id", d.ID), Attr("winner", d.Winner), Attr("loser", d.Loser),
                   Attr("entry", d.LoserID)});
  for (const Taken& t : res->Taken)
    logger_->Info("entry name taken by other software",
                  {Attr("id", t.ID), Attr("entry", t.EntryID)});
  for (const xdg::Skipped& s : res->Skipped)
    logger_->Debug("entry not published", {Attr("path", s.Path), Attr("reason", s.Reason)});
}

std::optional<std::vector<api::EntryDuplicate>> Publisher::LastDuplicates() const {
  std::lock_guard lock(last_mu_);
  // nullopt means no publish has succeeded yet; after one with no duplicates, an empty vector is
  // returned instead.
  if (!last_) return std::nullopt;
  std::vector<api::EntryDuplicate> out;
  out.reserve(last_->Duplicates.size());
  for (const Duplicate& d : last_->Duplicates) out.push_back({d.ID, d.Winner, d.Loser, d.LoserID});
  return out;
}

std::shared_ptr<Publisher> NewPublisher(std::string share_dir,
                                        std::shared_ptr<platform::Logger> logger,
                                        std::shared_ptr<RecordStore> record) {
  return std::make_shared<Publisher>(std::move(share_dir), std::move(logger), std::move(record));
}

}  // namespace vendaro::xdg

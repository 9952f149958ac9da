#include "internal/testkit/fake_tool.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vendaro::testkit {

std::vector<Argv> ReadRuns(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Argv> runs;
  for (std::string count; std::getline(in, count, '\0');) {
    const auto n = std::stoul(count);
    Argv argv;
    for (std::string arg; argv.size() < n && std::getline(in, arg, '\0');) argv.push_back(arg);
    if (argv.size() != n) throw std::runtime_error("truncated run in " + file.string());
    runs.push_back(std::move(argv));
  }
  return runs;
}

std::string Joined(const Argv& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

FakeTool::FakeTool(std::string_view prefix) : dir_(prefix) {
  std::filesystem::create_directories(bin());
}

// Later settings of a name put back the earlier ones, so they end newest first.
FakeTool::~FakeTool() {
  while (!env_.empty()) env_.pop_back();
}

void FakeTool::Install(const std::string& program, const std::filesystem::path& script) {
  std::filesystem::create_symlink(std::filesystem::absolute(script), bin() / program);
  if (!on_path_) Env("PATH", bin().string() + ":/usr/bin:/bin");
  on_path_ = true;
}

void FakeTool::Env(const std::string& name, const std::optional<std::string>& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::vector<Argv> FakeTool::Runs(const std::string& name) const { return ReadRuns(dir() / name); }

void FakeTool::ClearRuns(const std::string& name) const { std::filesystem::remove(dir() / name); }

}  // namespace vendaro::testkit

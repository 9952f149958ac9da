/*
 * Sets up a scratch directory for the fake command-line program. It holds a bin directory of
 * symlinks placed first on PATH, an answers directory of rule and answer files, and environment
 * changes held in env_ for the FakeTool's lifetime. Tests script the program by writing files into
 * this directory. They read back what it wrote (runs, working directories, environment, kept data)
 * from the same directory.
 */
#include "internal/testkit/fake_tool.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vendaro::testkit {

// Each run is a decimal argument count followed by that many arguments, with every field ended by
// a NUL byte. For example, "2\0ls\0-a\0" gives the single run {ls, -a}. Fewer arguments than the
// count throws runtime_error, and a count that is not a number makes std::stoul throw.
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
  // Arguments are joined with single spaces and no quoting, so {"a b"} and {"a", "b"} both give "a
  // b".
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

FakeTool::FakeTool(std::string_view prefix) : dir_(prefix) {
  // The bin and answers directories must exist before Install links programs into bin or answer
  // files are written.
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(dir() / "answers");
  Env("FAKE_CLI_DIR", dir().string());
}

// Later settings of a name put back the earlier ones, so they end newest first.
FakeTool::~FakeTool() {
  while (!env_.empty()) env_.pop_back();
}

std::filesystem::path FakeTool::Program() { return VENDARO_FAKE_CLI; }

void FakeTool::Install(const std::string& program) { Install(program, Program()); }

void FakeTool::Install(const std::string& program, const std::filesystem::path& script) {
  // create_symlink throws if a program of that name is already in bin.
  std::filesystem::create_symlink(std::filesystem::absolute(script), bin() / program);
  // PATH is set only on the first Install, to bin followed by /usr/bin and /bin. Programs found
  // only elsewhere on the caller's PATH are then not found.
  if (!on_path_) Env("PATH", bin().string() + ":/usr/bin:/bin");
  on_path_ = true;
}

void FakeTool::Env(const std::string& name, const std::optional<std::string>& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

// The file of the pattern's answer with the extension; a new pattern gets the next number.
std::filesystem::path FakeTool::AnswerFile(const std::string& pattern, const std::string& ext) {
  // The number is the count of patterns seen so far: the first pattern gets 0 and the second gets
  // 1. A repeated pattern keeps its number and is not appended to rules again.
  auto [it, added] = answers_.try_emplace(pattern, static_cast<int>(answers_.size()));
  const std::string n = std::to_string(it->second);
  if (added)
    std::ofstream(dir() / "answers" / "rules", std::ios::app) << pattern << "\t" << n << "\n";
  return dir() / "answers" / (n + ext);
}

void FakeTool::WriteAnswer(const std::string& name, const std::string& out, int rc,
                           const std::string& err) const {
  const auto base = dir() / "answers" / name;
  // Deletes any .sh file of this name left by Script before the .out, .err and .rc files are
  // written.
  std::filesystem::remove(base.string() + ".sh");
  std::ofstream(base.string() + ".out") << out;
  std::ofstream(base.string() + ".err") << err;
  std::ofstream(base.string() + ".rc") << rc;
}

void FakeTool::Answer(const std::string& pattern, const std::string& out, int rc,
                      const std::string& err) {
  WriteAnswer(AnswerFile(pattern, "").filename().string(), out, rc, err);
}

void FakeTool::Otherwise(const std::string& out, int rc, const std::string& err) {
  WriteAnswer("otherwise", out, rc, err);
}

void FakeTool::Hang(const std::string& pattern) { std::ofstream(AnswerFile(pattern, ".hang")); }

std::optional<int> FakeTool::HangingPid() const {
  // Patterns are visited in map order. The first <n>.pid file whose content reads as an integer
  // gives the answer, and if there is none the result is nullopt.
  for (const auto& [pattern, n] : answers_) {
    int pid = 0;
    if (std::ifstream(dir() / "answers" / (std::to_string(n) + ".pid")) >> pid) return pid;
  }
  return std::nullopt;
}

void FakeTool::Linger(const std::string& pattern) { std::ofstream(AnswerFile(pattern, ".linger")); }

void FakeTool::Script(const std::string& pattern, const std::string& script) {
  std::ofstream(AnswerFile(pattern, ".sh")) << script;
}

void FakeTool::Record(const std::string& line) const {
  // Each request is appended as its own line to the record file, after any earlier lines.
  std::ofstream(dir() / "record", std::ios::app) << line << "\n";
}

void FakeTool::RecordDir() { Record("cwd"); }

void FakeTool::RecordEnv(const std::vector<std::string>& names) {
  for (const auto& name : names) Record("env " + name);
}

void FakeTool::Keep(const std::string& pattern) { Record("keep " + pattern); }

std::vector<Argv> FakeTool::Runs(const std::string& name) const { return ReadRuns(dir() / name); }

void FakeTool::ClearRuns() const {
  // Deletes the output files so that later reads see only later runs. A missing file reads as
  // empty: Runs and Dirs get no lines.
  for (const char* f : {"calls", "cwd", "env", "kept", "kept.mode"}) {
    std::filesystem::remove(dir() / f);
  }
}

std::vector<std::string> FakeTool::Dirs() const {
  std::vector<std::string> lines;
  // A missing cwd file gives an empty list, one entry per line otherwise.
  std::ifstream in(dir() / "cwd");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Argv> FakeTool::Envs() const { return Runs("env"); }

std::string FakeTool::Kept() const { return ReadFile((dir() / "kept").string()); }

std::string FakeTool::KeptMode() const { return ReadFile((dir() / "kept.mode").string()); }

}  // namespace vendaro::testkit

// The operation runner: one tracked nix command whose output lines become progress signals,
// and the error summary of a failed one.
#include <deque>

#include "internal/adapter/nix/license_error.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Fail;

namespace {

constexpr std::size_t kLineLimit = 1 << 20;
constexpr std::size_t kTailLimit = 32768;
constexpr std::size_t kSummaryLimit = 400;

// The last lines of the output: at most kTailLimit bytes counting one line feed per line,
// but never fewer than the latest line.
class Tail {
 public:
  void Add(std::string line) {
    size_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (size_ > kTailLimit && lines_.size() > 1) {
      size_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }
  std::string Text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::deque<std::string> lines_;
  std::size_t size_ = 0;
};

}  // namespace

std::string nixErrorSummary(std::string_view tail) {
  std::vector<std::string> parts;
  const auto lines = platform::Split(tail, "\n");
  for (const auto& raw : lines) {
    const std::string_view line = platform::TrimSpace(raw);
    if (line.starts_with("error:") && line != "error:") {
      parts.emplace_back(platform::TrimSpace(line.substr(6)));
    }
  }
  if (parts.empty()) {
    for (auto it = lines.rbegin(); it != lines.rend() && parts.size() < 3; ++it) {
      const std::string_view line = platform::TrimSpace(*it);
      if (!line.empty()) parts.emplace(parts.begin(), line);
    }
  }
  return platform::Cut(platform::TrimSpace(platform::Join(parts, "; ")), kSummaryLimit);
}

platform::Status Adapter::runOperation(const platform::Context& ctx, const std::string& opID,
                                       const std::vector<std::string>& args,
                                       const std::function<void(std::string_view)>& on_line) const {
  const std::string joined = platform::Join(args, " ");
  Tail tail;
  auto st = platform::process::StreamLines(
      ctx, cmd(args), "nix", joined, kLineLimit, [&](const std::string& line) {
        if (emitter_) {
          emitter_->EmitProgress(opID, 0, std::string(platform::TrimSpace(line)));
        }
        if (on_line) on_line(line);
        tail.Add(line);
      });
  if (st) return platform::Ok();

  // A command that could not start printed nothing: its error stands as it is.
  const std::string text = tail.Text();
  if (auto lic = wrapIfLicense(st.error(), text); lic && !lic->SameAs(st.error())) {
    return Fail(*lic);
  }
  if (const std::string summary = nixErrorSummary(text); !summary.empty()) {
    return Fail(platform::Errorf("nix {}: {}", joined, summary));
  }
  return st;
}

}  // namespace vendaro::nix

// Construction, the policy, the command builder and backend information.
#include "internal/adapter/nix/nix.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "internal/adapter/nix/config_writer.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Context;
using platform::Fail;

namespace {

// Commands that evaluate packages, and so need "--impure" to see the allow variables and the
// managed configuration file: nix evaluates in pure mode otherwise, where
// builtins.getEnv answers "" and NIXPKGS_CONFIG is never read.
bool needsImpure(const std::vector<std::string>& args, const api::NixPolicy& p, bool config) {
  // Pure evaluation loses nothing when no allow flag is set and no configuration file exists. Only
  // search and profile add, remove, install and upgrade evaluate packages, so e.g. profile list
  // never gets --impure.
  if (!p.AllowUnfree && !p.AllowBroken && !p.AllowInsecure && !config) return false;
  if (args.empty()) return false;
  if (args[0] == "search") return true;
  if (args[0] != "profile" || args.size() < 2) return false;
  const std::string& sub = args[1];
  return sub == "add" || sub == "remove" || sub == "install" || sub == "upgrade";
}

// lstat does not follow links, so a dangling symlink counts as present.
bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Adapter::Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                 std::shared_ptr<platform::Logger> logger, api::NixPolicy policy, Options options)
    : scope_(std::move(scope)),
      emitter_(std::move(emitter)),
      logger_(std::move(logger)),
      policy_(std::move(policy)),
      options_(std::move(options)) {}

// The probe thread captures this, so it is stopped and joined before the adapter goes away.
Adapter::~Adapter() { StopChannelProbe(); }

// Cancelling first makes a running evaluation end, so the join does not wait out the full timeout;
// the joinable check makes a second call harmless.
void Adapter::StopChannelProbe() {
  if (channel_cancel_) channel_cancel_();
  if (channel_probe_.joinable()) channel_probe_.join();
}

std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<storage::DB> db,
                             std::shared_ptr<platform::Logger> logger, api::NixPolicy policy) {
  return NewWithOptions(std::move(scope), std::move(emitter), std::move(db), std::move(logger),
                        std::move(policy), Options{});
}

// A cache that cannot be opened is logged and left null rather than failing construction;
// refreshMeta and search enrichment then do nothing. The configuration is written and the channel
// probe started before the adapter is returned.
std::shared_ptr<Adapter> NewWithOptions(api::Scope scope,
                                        std::shared_ptr<port::OperationEmitter> emitter,
                                        std::shared_ptr<storage::DB> db,
                                        std::shared_ptr<platform::Logger> logger,
                                        api::NixPolicy policy, Options options) {
  auto a = std::make_shared<Adapter>(std::move(scope), std::move(emitter), std::move(logger),
                                     std::move(policy), std::move(options));
  if (auto meta = newMetaStore(db); meta) {
    a->meta_ = *meta;
  } else {
    a->logWarn("nix meta cache init failed", {{"scope", a->scope_}, {"error", meta.error()}});
  }
  if (auto es = newESStore(db); es) {
    a->esCache_ = *es;
  } else {
    a->logWarn("nix search cache init failed", {{"scope", a->scope_}, {"error", es.error()}});
  }
  a->searchAPI_ = nixsearch::New(a->options_.search);
  a->syncConfig();
  a->startChannelProbe();
  return a;
}

void Adapter::logDebug(std::string_view msg, std::initializer_list<platform::Attr> attrs) const {
  if (logger_) logger_->Debug(msg, attrs);
}

void Adapter::logWarn(std::string_view msg, std::initializer_list<platform::Attr> attrs) const {
  if (logger_) logger_->Warn(msg, attrs);
}

// The copy is taken under the shared lock so a caller never sees a policy half replaced.
api::NixPolicy Adapter::snapshot() const {
  std::shared_lock lock(mu_);
  return policy_;
}

void Adapter::SetPolicy(const api::NixPolicy& policy) {
  // The replacement and the file's write are one step, so two changes at once cannot leave
  // the file holding the policy that lost.
  std::lock_guard write(config_mu_);
  {
    std::unique_lock lock(mu_);
    policy_ = policy;
  }
  syncConfig();
}

// An explicit path in the options wins; otherwise the scope's path is used, or none if it cannot
// be determined.
std::optional<std::string> Adapter::configPath() const {
  if (!options_.config_path.empty()) return options_.config_path;
  auto path = ConfigPath(scope_);
  if (!path) return std::nullopt;
  return *path;
}

// Callers hold config_mu_ (construction runs before the adapter is shared).
void Adapter::syncConfig() const {
  const api::NixPolicy policy = snapshot();
  platform::Status st;
  if (!options_.config_path.empty()) {
    st = WriteConfigAt(options_.config_path, policy);
  } else {
    st = WriteConfig(scope_, policy);
  }
  // A failed write is only logged; cmd passes NIXPKGS_CONFIG only while the file exists.
  if (!st) logWarn("nix config.nix write failed", {{"scope", scope_}, {"error", st.error()}});
}

void Adapter::startChannelProbe() {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), options_.channel_timeout);
  // The deadline is recorded so searchClient waits no longer than the probe's own limit plus a
  // grace.
  channel_deadline_ = std::chrono::steady_clock::now() + options_.channel_timeout;
  channel_cancel_ = cancel;
  channel_probe_ = std::thread([this, ctx = ctx, cancel = cancel] {
    auto channel = detectChannel(ctx);
    // The timeout context is released as soon as the evaluation returns.
    cancel();
    std::lock_guard lock(channel_mu_);
    // The result, the done flag and the wake-up all happen under channel_mu_, so a waiter sees
    // both together.
    channel_ = std::move(channel);
    channel_done_ = true;
    channel_cv_.notify_all();
  });
}

// A plain "major.minor" version such as "24.05" gives "nixos-24.05"; any other text gives
// "nixos-unstable"; a failed evaluation gives no channel.
std::optional<std::string> Adapter::detectChannel(const Context& ctx) const {
  auto out = capture(ctx, {"eval", "--raw", "nixpkgs#lib.version"});
  if (!out) return std::nullopt;
  static const RE2 release(R"(^\d+\.\d+$)");
  const std::string_view version = platform::TrimSpace(*out);
  const bool numbered = RE2::FullMatch(re2::StringPiece(version.data(), version.size()), release);
  return numbered ? "nixos-" + std::string(version) : "nixos-unstable";
}

nixsearch::Client& Adapter::searchClient() const {
  // Past its limit the evaluation is being killed; the grace covers that and the reaping.
  constexpr auto kGrace = std::chrono::milliseconds(500);
  std::unique_lock lock(channel_mu_);
  // The wait happens only on the first call; later calls return at once, and a probe result
  // arriving after that wait is never applied.
  if (!channel_applied_) {
    channel_cv_.wait_until(lock, channel_deadline_ + kGrace, [&] { return channel_done_; });
    channel_applied_ = true;
    // If the probe timed out or failed, the client keeps the channel it was built with.
    if (channel_done_ && channel_) searchAPI_->SetChannel(*channel_);
  }
  return *searchAPI_;
}

// Arguments are laid out as the experimental-feature flags, the subcommand (two words for
// profile), the system --profile for the system scope, --impure when needed, then the rest, e.g.
// profile add x in system scope puts --profile before x.
platform::process::Command Adapter::cmd(const std::vector<std::string>& args) const {
  const api::NixPolicy policy = snapshot();
  platform::process::Command c;
  c.program = options_.program;
  c.args = {"--extra-experimental-features", "nix-command flakes"};
  std::size_t rest = 0;
  if (!args.empty() && args[0] == "profile") {
    c.args.push_back("profile");
    rest = 1;
    if (args.size() > 1) {
      c.args.push_back(args[1]);
      rest = 2;
    }
    if (scope_ == api::kScopeSystem) {
      c.args.push_back("--profile");
      c.args.push_back(kSystemProfile);
    }
  } else if (!args.empty()) {
    c.args.push_back(args[0]);
    rest = 1;
  }
  const std::optional<std::string> config = configPath();
  // The configuration is passed only when its file exists.
  const bool config_in_force = config && pathExists(*config);
  if (needsImpure(args, policy, config_in_force)) c.args.push_back("--impure");
  // rest skips the words already placed above.
  c.args.insert(c.args.end(), args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());

  std::vector<std::string> extra;
  if (policy.AllowUnfree) extra.push_back("NIXPKGS_ALLOW_UNFREE=1");
  if (policy.AllowBroken) extra.push_back("NIXPKGS_ALLOW_BROKEN=1");
  if (policy.AllowInsecure) extra.push_back("NIXPKGS_ALLOW_INSECURE=1");
  if (config_in_force) extra.push_back("NIXPKGS_CONFIG=" + *config);
  if (!extra.empty()) {
    // Later entries override earlier ones of the same name; drop the inherited ones so the
    // child sees each name once.
    std::vector<std::string> env;
    for (auto& kv : platform::process::Environ()) {
      // An entry without "=" takes the whole entry as its name.
      const std::string name = kv.substr(0, kv.find('='));
      const bool overridden = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
        // Matching on "NAME=" keeps an inherited NIXPKGS_ALLOW from counting as
        // NIXPKGS_ALLOW_UNFREE.
        return e.compare(0, name.size() + 1, name + "=") == 0;
      });
      if (!overridden) env.push_back(std::move(kv));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    c.env = std::move(env);
  }
  return c;
}

// stdout is capped at the same byte bound used when parsing, and stderr is captured for
// withToolMessage.
platform::Result<std::string> Adapter::capture(const Context& ctx,
                                               const std::vector<std::string>& args) const {
  auto c = cmd(args);
  c.stderr_mode = platform::process::Stderr::kCapture;
  c.stdout_limit = kOutputBounds.max_bytes;
  auto got = platform::process::Collect(ctx, std::move(c));
  if (!got.status) return Fail(withToolMessage(got.status.error()));
  return std::move(got.out);
}

// Only an exit-status error whose stderr yields a non-empty summary is changed: the text becomes
// "exit status 1: <summary>" and the original error stays its cause.
platform::Error withToolMessage(const platform::Error& err) {
  const auto* exit = platform::As<platform::process::ExitStatus>(err);
  if (exit == nullptr) return err;
  const std::string summary = nixErrorSummary(exit->stderr_text);
  if (summary.empty()) return err;
  return platform::WrapText(err.What() + ": " + summary, err);
}

// Same command setup as capture, but stdout is not returned.
platform::Status Adapter::run(const Context& ctx, const std::vector<std::string>& args) const {
  auto c = cmd(args);
  c.stderr_mode = platform::process::Stderr::kCapture;
  c.stdout_limit = kOutputBounds.max_bytes;
  if (auto st = platform::process::Run(ctx, std::move(c)); !st) {
    return Fail(withToolMessage(st.error()));
  }
  return platform::Ok();
}

// nix --version runs without the experimental flags; if it fails Available stays false, and the
// version is the third whitespace field, e.g. "nix (Nix) 2.x" gives "2.x".
api::BackendInfo Adapter::Info(const Context& ctx) {
  api::BackendInfo info;
  info.Backend = kBackend;
  info.Scope = scope_;
  platform::process::Command c;
  c.program = options_.program;
  c.args = {"--version"};
  auto got = platform::process::Collect(ctx, std::move(c));
  if (!got.status) return info;
  info.Available = true;
  const auto fields = platform::Fields(platform::TrimSpace(got.out));
  if (fields.size() >= 3) info.Version = fields[2];
  return info;
}

// A value beginning with "-" would be read by nix as an option, so it is refused; the value is
// quoted in the error.
platform::Status checkArg(const std::string& what, const std::string& value) {
  if (value.starts_with("-")) {
    return Fail(platform::Errorf("invalid {} {}: must not begin with \"-\"", what,
                                 platform::GoQuote(value)));
  }
  return platform::Ok();
}

}  // namespace vendaro::nix

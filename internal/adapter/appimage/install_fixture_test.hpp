// A backend with fake update providers and a loopback server that serves AppImages made at
// test time.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/adapter/appimage/fake_providers_test.hpp"
#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/image_test.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/bound.hpp"

namespace vendaro::appimage::testing {

namespace httptest = platform::http::httptest;

// Desktop entry packed into ToolImage; the install tests expect its Name as the display name, its
// Icon as the icon name and its X-AppImage-Version "2.0.1" as the recorded version.
inline constexpr char kDesktop[] =
    "[Desktop Entry]\nType=Application\nName=Tool App\nExec=AppRun %F\nIcon=tool\n"
    "X-AppImage-Version=2.0.1\n";
// AppStream metainfo packed into ToolImage; its summary and its Utility category are what the
// install tests find again in the recorded row.
inline constexpr char kMetainfo[] =
    "<component type=\"desktop-application\"><id>org.ex.Tool</id><name>Tool</name>"
    "<summary>Makes tools</summary><description><p>A long text.</p></description>"
    "<categories><category>Utility</category></categories></component>";
// Update information embedded into ToolImage; the install tests expect it inside the row's update
// config, with the provider "github".
inline constexpr char kUpdInfo[] = "gh-releases-zsync|own|tool|latest|Tool-*x86_64.AppImage.zsync";

// Backend fixture for install tests: fake update providers plus a loopback HTTP server whose
// handler answers from files_ and can hold requests for gated paths until the test releases them.
class InstallTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    providers_ = std::make_shared<testing::FakeProviders>();
    // Mode "error" makes a second install of an already installed name fail, which
    // FromAURLTheAppImageIsIntegratedAndRecorded relies on.
    ASSERT_TRUE(Build(2, "error", providers_));
    // The handler runs on server threads and shares files_, gated_ and arrived_ with the test
    // thread, so every access to them holds mu_.
    auto srv =
        httptest::Server::Start([this](const httptest::ReceivedRequest& req, std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (gated_.contains(req.target)) {  // held until Open, or the server stops
            // The count is raised before the wait, so Arrived, woken by notify_all, can see a
            // request that is still being held.
            ++arrived_[req.target];
            cv_.notify_all();
            // Without this callback a stop request would not wake cv_, and a held request would
            // sit out its whole bound while the server shuts down.
            std::stop_callback wake(stop, [this] { cv_.notify_all(); });
            // The wait is bounded at twice kBound, so a test that never calls Open still ends;
            // after a timeout the request is answered anyway.
            cv_.wait_for(lock, testkit::Bound(2 * testkit::kBound),
                         [&] { return !gated_.contains(req.target) || stop.stop_requested(); });
          }
          httptest::Reply reply;
          auto it = files_.find(req.target);
          // An unserved target gets status 404 with an empty body, which the tests use for a
          // missing download.
          if (it == files_.end()) {
            reply.status = 404;
          } else {
            reply.body = it->second;
          }
          return reply;
        });
    ASSERT_TRUE(srv);
    server_ = std::move(*srv);
  }
  void TearDown() override {
    // The server is stopped first, which wakes held requests through their stop token, and only
    // then does BackendTest tear down.
    server_.reset();
    BackendTest::TearDown();
  }

  // Files of the image: path -> content; a content beginning "->" makes a symbolic link.
  std::string Image(const std::map<std::string, std::string>& files,
                    const std::string& upd_info = "") {
    // images_ numbers both the tree and the output file, so images built in one test never share a
    // directory.
    const std::string tree = fs::Join(root_, "trees/t" + std::to_string(++images_));
    EXPECT_TRUE(fs::MkdirAll(tree, 0755));
    for (const auto& [path, content] : files) {
      const std::string p = fs::Join(tree, path);
      if (content.starts_with("->")) {
        EXPECT_TRUE(fs::MkdirAll(fs::Dir(p), 0755));
        // The link target is written exactly as given, so absolute or climbing targets outside the
        // tree can be packed into an image.
        EXPECT_EQ(::symlink(content.substr(2).c_str(), p.c_str()), 0);
      } else {
        Write(p, content);
      }
    }
    const std::string out = fs::Join(root_, "images/i" + std::to_string(images_) + ".AppImage");
    testing::MakeAppImage(tree, out, upd_info);
    // Returns the bytes of the packed image rather than its path; callers hand them to Serve.
    return fs::ReadFile(out).value();
  }
  std::string ToolImage() {
    return Image({{"tool.desktop", kDesktop},
                  {"AppRun", "#!/bin/sh\n"},
                  {"usr/share/icons/hicolor/48x48/apps/tool.png", "png"},
                  {"usr/share/metainfo/org.ex.Tool.metainfo.xml", kMetainfo}},
                 kUpdInfo);
  }
  std::string Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    // Serving a path again replaces its body; the returned value is the absolute URL on the
    // loopback server.
    files_[path] = std::move(body);
    return server_->URL() + path;
  }
  // Requests for path wait until Open(path).
  void Gate(const std::string& path) {
    std::lock_guard lock(mu_);
    gated_.insert(path);
  }
  void Open(const std::string& path) {
    std::lock_guard lock(mu_);
    // Erasing the path and notifying releases every request held for it at once.
    gated_.erase(path);
    cv_.notify_all();
  }
  // Whether a request for a gated path arrived (waits at most the bound).
  bool Arrived(const std::string& path) {
    std::unique_lock lock(mu_);
    // arrived_[path] inserts a zero count for a path never seen; the result is false when no
    // request came within the bound.
    return cv_.wait_for(lock, testkit::Bound(testkit::kBound), [&] { return arrived_[path] > 0; });
  }
  void CatalogEntry(const std::string& id, const std::string& download, const std::string& repo,
                    const std::string& homepage = "") {
    // The id doubles as the name, and categories is stored as the JSON text null; download,
    // homepage and repo may be empty strings.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO appimage_catalog (id, name, description, categories, download_url, "
        "zsync_url, homepage, icon_url, github_repo, refreshed_at) VALUES (?, ?, 'd', 'null', ?, "
        "'', ?, '', ?, 'x')",
        {id, id, download, homepage, repo}));
  }
  // No staging file and no extraction directory are left.
  void ExpectNoLeftovers() {
    // Extraction directories are recognised by their prefix in root_, and staging files by their
    // ".tmp" suffix in the apps directory.
    DIR* d = ::opendir(root_.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) {
      EXPECT_FALSE(std::string(e->d_name).starts_with("velmora-appimage-extract-")) << e->d_name;
    }
    ::closedir(d);
    // The apps directory may not exist when nothing was ever staged, so a failed opendir counts as
    // no leftovers.
    if (DIR* a = ::opendir(AppsDir().c_str())) {
      while (const dirent* e = ::readdir(a)) {
        EXPECT_FALSE(std::string(e->d_name).ends_with(".tmp")) << e->d_name;
      }
      ::closedir(a);
    }
  }

  std::shared_ptr<testing::FakeProviders> providers_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::condition_variable cv_;
  std::set<std::string> gated_;
  std::map<std::string, int> arrived_;
  std::unique_ptr<httptest::Server> server_;
  // Number of images built so far; it names each tree and output file.
  int images_ = 0;
};

}  // namespace vendaro::appimage::testing

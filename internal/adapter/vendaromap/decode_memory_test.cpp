// The heap held while a mappings document is decoded, counted by replacing the global
// allocation functions of this test program.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/adapter/vendaromap/decode.hpp"
#include "internal/adapter/vendaromap/schema.hpp"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = g_peak; live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace vendaro::vendaromap {
namespace {

// A mappings document of n applications, each with a few references of three backends.
std::string bigDocument(int n) {
  std::string doc = R"({"schema":1,"generated":"2026-01-01T00:00:00Z","apps":{)";
  for (int i = 0; i < n; ++i) {
    const std::string id = "org.example.Application" + std::to_string(i);
    if (i > 0) doc += ',';
    doc += '"' + id + R"(":{"aliases":[")" + id + R"(.desktop"],"backends":{"flatpak":[")" + id +
           R"("],"nix":["application)" + std::to_string(i) + R"("],"snap":["application-)" +
           std::to_string(i) + R"("]}})";
  }
  return doc + "}}";
}

TEST(DecodeMemoryTest, AMappingsDocumentIsNeverHeldAsAWholeTree) {
  const std::string doc = bigDocument(30000);
  const int64_t before = g_live;
  g_peak = before;
  auto idx = parseArtifact(doc);
  ASSERT_TRUE(idx) << idx.error().What();
  const int64_t peak = g_peak - before;
  const int64_t tables = g_live - before;
  EXPECT_EQ(idx->byRef.size(), 90000u);
  // Beyond the tables it builds, decoding holds less than the text's size again (a tree of
  // the whole document would hold about six times it).
  EXPECT_LT(peak - tables, static_cast<int64_t>(doc.size()))
      << "peak " << peak << ", tables " << tables << ", text " << doc.size();
}

}  // namespace
}  // namespace vendaro::vendaromap

// The embedded asset store, packed at build time from the fixture dist under
// tests/data/context/dist: exact round trips, Brotli streams, script digests, the lookup
// fallbacks of a page request, and damaged entries.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "context/asset_store.hpp"
#include "context/fixture_assets.hpp"
#include "context/framework_adapter.hpp"
#include "framework/asset.hpp"

namespace fs = std::filesystem;
using namespace pelzan::context;

namespace {

using Bytes = std::vector<std::uint8_t>;

const fs::path kDist = fs::path(PELZAN_TEST_DATA_DIR) / "context" / "dist";

// path → bytes of every file of the fixture dist, read from disk.
std::map<std::string, Bytes> fixture_files() {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out["/" + e.path().lexically_relative(kDist).generic_string()] =
        Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(AssetStore, EveryFileRoundTripsUnderParallelLookups) {
  const auto files = fixture_files();
  const AssetStore store = fixture_assets();
  ASSERT_EQ(store.size(), files.size());
  for (const auto& e : store.entries()) EXPECT_TRUE(files.contains(std::string(e.path))) << e.path;

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (const auto& [path, bytes] : files) {
          auto got = store.get(path);
          if (!got || *got != bytes) ++failures[t];
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(AssetStore, EachEntryIsOneBrotliStreamOfTheFile) {
  const auto files = fixture_files();
  const AssetStore store = fixture_assets();
  for (const auto& e : store.entries()) {
    auto stream = store.stream(e);
    const Bytes& want = files.at(std::string(e.path));
    Bytes out(want.size() + 16);
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()), BROTLI_DECODER_RESULT_SUCCESS)
        << e.path;
    out.resize(size);
    EXPECT_EQ(out, want) << e.path;
  }
  // Pictures are packed too, even where the stream ends up longer than the picture.
  ASSERT_TRUE(store.contains("/logo.png"));
  ASSERT_TRUE(store.contains("/empty.txt"));
  EXPECT_EQ(store.get("/empty.txt").value(), Bytes{});
}

TEST(AssetStore, ScriptDigestsAreTheSha256OfEachScriptInPathOrder) {
  const auto files = fixture_files();  // ordered by path
  std::vector<std::string> want;
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js")) want.push_back(csp_digest_text(sha256(bytes)));
  ASSERT_FALSE(want.empty());
  const AssetStore store = fixture_assets();
  for (std::string_view page : {"/index.html", "/float.html", "/pick.html"}) EXPECT_EQ(store.csp_digests(page), want);
  for (const auto& d : want) {
    EXPECT_EQ(d.size(), 53u);
    EXPECT_TRUE(d.starts_with("'sha256-") && d.ends_with("='"));
  }
  // A known digest: SHA-256 of "abc".
  EXPECT_EQ(csp_digest_text(sha256(text_bytes("abc"))), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetStore, LookupIsExactAndCaseSensitive) {
  const AssetStore store = fixture_assets();
  const auto files = fixture_files();
  for (std::string_view miss : {"/ASSETS/MAIN-A1.JS", "/Index.html", "index.html", "/assets/main-a1.js/", "/float",
                                "/hello%20world.txt", "", "/", "/sub"}) {
    auto r = store.get(miss);
    ASSERT_FALSE(r.has_value()) << miss;
    EXPECT_EQ(r.error().kind, AssetError::Kind::Missing);
    EXPECT_EQ(r.error().message, "asset not found: " + std::string(miss));
  }
  EXPECT_EQ(store.get("/hello world.txt").value(), files.at("/hello world.txt"));
}

TEST(AssetStore, PageRequestsFallBackAsTheWindowsExpect) {
  const auto files = fixture_files();
  FrameworkAssets source(std::make_shared<const AssetStore>(fixture_assets()));
  struct Case {
    std::string request, answered_by;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/float", "/float.html"},
      {"float.html", "/float.html"},
      {"/pick.html", "/pick.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/hello%20world.txt", "/hello world.txt"},
      {"/ASSETS/MAIN-A1.JS", "/index.html"},
      {"/assets/main-a1.js?v=2", "/assets/main-a1.js"},
  };
  for (const auto& c : cases) {
    auto r = pelzan::framework::resolve_asset_request(source, c.request);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->path, c.answered_by) << c.request;
    EXPECT_EQ(r->bytes, files.at(c.answered_by)) << c.request;
  }
  EXPECT_EQ(pelzan::framework::resolve_asset_request(source, "/assets/main-a1.js")->mime_type, "text/javascript");
}

TEST(AssetStore, DamagedEntriesAnswerAnErrorNeverBytes) {
  const AssetStore good = fixture_assets();
  const AssetTable& t = good.table();
  const auto index_of = [&](std::string_view path) {
    for (std::size_t i = 0; i < t.entries.size(); ++i)
      if (t.entries[i].path == path) return i;
    return t.entries.size();
  };
  const std::size_t victim = index_of("/index.html");
  ASSERT_LT(victim, t.entries.size());
  const AssetEntry& v = t.entries[victim];

  struct Damage {
    const char* what;
    std::function<void(Bytes& blob, std::vector<AssetEntry>& entries)> apply;
  } damages[] = {
      {"a flipped byte in the stream",
       [&](Bytes& blob, auto&) { blob[v.offset + v.stream_size / 2] ^= 0x5a; }},
      {"a stream cut short", [&](Bytes&, auto& entries) { entries[victim].stream_size -= 3; }},
      {"a recorded length too short", [&](Bytes&, auto& entries) { entries[victim].unpacked_size -= 1; }},
      {"a recorded length too long", [&](Bytes&, auto& entries) { entries[victim].unpacked_size += 1; }},
      {"another file's digest", [&](Bytes&, auto& entries) { entries[victim].sha256[0] ^= 1; }},
      {"a stream outside the blob", [&](Bytes& blob, auto& entries) { entries[victim].offset = blob.size(); }},
  };
  for (const auto& d : damages) {
    Bytes blob(t.blob.begin(), t.blob.end());
    std::vector<AssetEntry> entries(t.entries.begin(), t.entries.end());
    d.apply(blob, entries);
    AssetStore damaged(AssetTable{blob, entries, t.index, t.script_digests});
    auto r = damaged.get("/index.html");
    ASSERT_FALSE(r.has_value()) << d.what;
    EXPECT_EQ(r.error().kind, AssetError::Kind::Corrupt) << d.what;
    EXPECT_TRUE(r.error().message.starts_with("asset /index.html is damaged: ")) << r.error().message;
    // The framework sees a missing file, never the damaged bytes.
    FrameworkAssets source(std::make_shared<const AssetStore>(damaged));
    EXPECT_FALSE(source.get("/index.html").has_value()) << d.what;
    // Other entries are untouched.
    EXPECT_TRUE(damaged.get("/float.html").has_value()) << d.what;
  }
}

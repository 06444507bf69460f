// How page requests find their file in the asset store, and their content types.
#include <gtest/gtest.h>

#include <map>

#include "framework/asset.hpp"

namespace pelzan::framework {
namespace {

class MapAssets final : public AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
};

TEST(Assets, RequestsFallBackInTheFixedOrder) {
  MapAssets a;
  a.files = {{"/index.html", "main"}, {"/float.html", "float"}, {"/docs/index.html", "docs"},
             {"/assets/main-B-D-R8Bq.js", "js"}, {"/a b.png", "png"}};
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/float", "/float.html"},      {"/float.html", "/float.html"},
      {"/docs/", "/docs/index.html"}, {"/settings", "/index.html"},
      {"/a%20b.png", "/a b.png"},     {"/assets/MAIN-B-D-R8Bq.js", "/index.html"},
      {"/float.html?x=1", "/float.html"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset_request(a, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
  a.files.erase("/index.html");
  EXPECT_FALSE(resolve_asset_request(a, "/missing"));
}

TEST(Assets, ContentTypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for("/assets/main-B-D-R8Bq.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/index.HTML"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/i18n-DxBnfnza.css"), "text/css");
  EXPECT_EQ(mime_type_for("/vbti/cnen.jpg"), "image/jpeg");
  EXPECT_EQ(mime_type_for("/icons/nvidia.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/logo.png.bak"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace pelzan::framework

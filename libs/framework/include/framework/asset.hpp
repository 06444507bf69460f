// The embedded pages as the framework serves them: an asset source answers a file's bytes by
// its exact path ("/index.html"); resolve_asset_request applies the lookup order of a page's
// request, and mime_type_for names the content type by file extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::framework {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The unpacked bytes of the file at `path` (with its leading "/"), compared exactly.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
};

struct ResolvedAsset {
  std::string path;  // the store path that answered ("/float.html")
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// A trailing "/" is dropped, the path is percent-decoded, a leading "/" dropped and an empty
// path becomes "index.html"; then the store is asked for the path, the path + ".html", the
// path + "/index.html" and finally "index.html". Nothing when even that is missing.
std::optional<ResolvedAsset> resolve_asset_request(const AssetSource& assets, std::string_view request_path);

// "text/html", "text/javascript" (module scripts need a JavaScript type), "text/css",
// "image/png", … by extension, case-insensitively; "application/octet-stream" otherwise.
std::string mime_type_for(std::string_view path);

}  // namespace pelzan::framework

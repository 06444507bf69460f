// Opening URLs and files with the desktop's default handler (an argument vector, never a
// shell). Pages reach `open_url` {url, with?} and `reveal_item_in_dir` {path}; a page's URL
// must be admitted by the opener scopes of its grants ("Not allowed to open url {url}").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/plugin.hpp"

namespace pelzan::framework {

class Opener : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  // Refuses empty targets and targets that begin with '-' (they would read as options).
  virtual std::expected<void, std::string> open_url(const std::string& url,
                                                    const std::optional<std::string>& with = {}) = 0;
  virtual std::expected<void, std::string> open_path(const std::string& path,
                                                     const std::optional<std::string>& with = {}) = 0;
  virtual std::expected<void, std::string> reveal_item_in_dir(const std::string& path) = 0;
};

std::shared_ptr<Opener> opener();

}  // namespace pelzan::framework

#include "framework/plugins/deep_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "../core.hpp"
#include "../log.hpp"
#include "../utf8.hpp"
#include "framework/app.hpp"

namespace pelzan::framework {

namespace {

// A link is text, and its event is JSON: a byte that is not part of a UTF-8 sequence (a link
// typed or passed on with raw bytes) is written the way a URL writes any byte, as %XX, which
// the link's own reader decodes back to the same byte.
std::string percent_encode_stray_bytes(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t at = 0; at < url.size();) {
    if (const std::size_t n = detail::utf8_sequence_length(url, at); n > 0) {
      out.append(url, at, n);
      at += n;
      continue;
    }
    out += fmt::format("%{:02X}", static_cast<unsigned char>(url[at]));
    ++at;
  }
  return out;
}

}  // namespace

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto colon = a.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = a.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& s : schemes) {
      std::string want = s;
      std::transform(want.begin(), want.end(), want.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (scheme == want) {
        out.push_back(percent_encode_stray_bytes(a));
        break;
      }
    }
  }
  return out;
}

namespace {

class DeepLinkImpl final : public DeepLink {
 public:
  explicit DeepLinkImpl(DeepLinkOptions o) : schemes_(std::move(o.schemes)) {}

  std::expected<void, std::string> setup(const App& app) override {
    service_ = app.core()->backend->deep_links();
    if (!service_) return std::unexpected(std::string("deep links are not available on this back end"));
    app_ = app.downgrade();
    if (schemes_.empty()) {
      auto it = app.context().plugin_settings.find("deep-link");
      if (it != app.context().plugin_settings.end()) {
        try {
          const auto j = nlohmann::json::parse(it->second);
          if (j.contains("desktop") && j["desktop"].contains("schemes"))
            schemes_ = j["desktop"]["schemes"].get<std::vector<std::string>>();
        } catch (const nlohmann::json::exception& e) {
          return std::unexpected(fmt::format("the deep-link settings are unreadable: {}", e.what()));
        }
      }
    }
    auto args = app.args();
    if (!args.empty()) args.erase(args.begin());
    current_ = deep_link_urls(args, schemes_);
    return {};
  }

  const std::vector<std::string>& schemes() const override { return schemes_; }

  std::expected<void, std::string> register_all() override {
    std::expected<void, std::string> first;
    for (const auto& s : schemes_) {
      auto r = register_scheme(s);
      if (!r && first) first = r;
    }
    return first;
  }

  std::expected<void, std::string> register_scheme(const std::string& scheme) override {
    return call([scheme](DeepLinkService& s) { return s.register_scheme(scheme); });
  }
  std::expected<void, std::string> unregister_scheme(const std::string& scheme) override {
    return call([scheme](DeepLinkService& s) { return s.unregister_scheme(scheme); });
  }
  std::expected<bool, std::string> is_registered(const std::string& scheme) const override {
    auto app = app_.upgrade();
    if (!app || !service_) return std::unexpected(std::string("the application has ended"));
    auto* service = service_;
    return app->core()->call<bool>([service, scheme] { return service->is_registered(scheme); });
  }

  std::optional<std::vector<std::string>> get_current() const override {
    if (current_.empty()) return std::nullopt;
    return current_;
  }

  void handle_cli_arguments(const std::vector<std::string>& args) override {
    auto urls = deep_link_urls(args, schemes_);
    if (urls.empty()) return;
    auto app = app_.upgrade();
    if (!app) return;
    if (auto r = app->emit(kDeepLinkEvent, nlohmann::json(urls)); !r)
      detail::log().warn("[framework] deep link event failed: {}", r.error());
  }

 private:
  template <class F>
  std::expected<void, std::string> call(F fn) {
    auto app = app_.upgrade();
    if (!app || !service_) return std::unexpected(std::string("the application has ended"));
    auto* service = service_;
    return app->core()->call<void>([service, fn = std::move(fn)] { return fn(*service); });
  }

  WeakApp app_;
  DeepLinkService* service_ = nullptr;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

}  // namespace

std::shared_ptr<DeepLink> deep_link(DeepLinkOptions options) { return std::make_shared<DeepLinkImpl>(std::move(options)); }

}  // namespace pelzan::framework

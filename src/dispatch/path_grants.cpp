#include "dispatch/path_grants.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "config/paths.hpp"
#include "framework/app.hpp"
#include "framework/plugins/dialog.hpp"

namespace pelzan::dispatch {

namespace {

using Path = std::filesystem::path;

// The path with links resolved as far as it exists and "." / ".." folded; nothing for a
// relative or unusable path.
std::optional<Path> canonical_form(const Path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  Path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

// True when `path` lies strictly inside `root` (both canonical).
bool strictly_inside(const Path& path, const Path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

}  // namespace

std::vector<Path> default_own_roots() {
  std::vector<Path> roots;
  if (auto local = config::local_data_dir()) roots.push_back(*local);
  if (auto app = config::app_data_dir()) {
    roots.push_back(*app);
  } else if (auto fallback = config::default_app_data_location()) {
    roots.push_back(*fallback);
  }
  return roots;
}

PathGrants::PathGrants(Roots own_roots) : own_roots_(own_roots ? std::move(own_roots) : Roots(default_own_roots)) {}

void PathGrants::grant_chosen(const Path& path) {
  auto c = canonical_form(path);
  if (!c) return;
  std::lock_guard g(mutex_);
  chosen_.insert(std::move(*c));
}

void PathGrants::grant_issued(const Path& path) {
  auto c = canonical_form(path);
  if (!c) return;
  std::lock_guard g(mutex_);
  issued_.insert(std::move(*c));
}

bool PathGrants::is_chosen(const Path& canonical) const {
  std::lock_guard g(mutex_);
  return chosen_.contains(canonical);
}

bool PathGrants::is_own(const Path& canonical) const {
  {
    std::lock_guard g(mutex_);
    if (issued_.contains(canonical)) return true;
  }
  for (const auto& root : own_roots_()) {
    auto r = canonical_form(root);
    if (r && strictly_inside(canonical, *r)) return true;
  }
  return false;
}

std::expected<void, std::string> PathGrants::check(std::string_view text, table::PathAllow allow) const {
  using table::PathAllow;
  if (allow == PathAllow::Body || allow == PathAllow::Any) return {};
  auto canonical = canonical_form(Path(std::string(text)));
  if (!canonical) return std::unexpected(std::string("the path must be an absolute path"));
  switch (allow) {
    case PathAllow::Chosen:
      if (is_chosen(*canonical)) return {};
      return std::unexpected(std::string("the path was not chosen in a file dialog of this session"));
    case PathAllow::Own:
      if (is_own(*canonical)) return {};
      return std::unexpected(std::string("the path is not inside the program's own folders"));
    case PathAllow::ChosenOrOwn:
      if (is_chosen(*canonical) || is_own(*canonical)) return {};
      return std::unexpected(
          std::string("the path was neither chosen in a file dialog of this session nor lies inside the program's own folders"));
    default:
      return {};
  }
}

// ---- the remembering dialog plugin -----------------------------------------------------------

namespace {

void grant_answer(PathGrants& grants, const framework::DialogAnswer& answer) {
  for (const auto& p : answer.paths) grants.grant_chosen(Path(p));
}

// A page's open/save answer: a path, a list of paths, or null.
void grant_answer_json(PathGrants& grants, const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_string()) {
    grants.grant_chosen(Path(value.get<std::string>()));
  } else if (value.is_array()) {
    for (const auto& e : value)
      if (e.is_string()) grants.grant_chosen(Path(e.get<std::string>()));
  }
}

class RememberingDialogs final : public framework::Dialogs {
 public:
  RememberingDialogs(std::shared_ptr<framework::Dialogs> inner, std::shared_ptr<PathGrants> grants)
      : inner_(std::move(inner)), grants_(std::move(grants)) {}

  std::string_view name() const override { return inner_->name(); }
  std::expected<void, std::string> setup(const framework::App& app) override { return inner_->setup(app); }
  void shutdown() override { inner_->shutdown(); }

  bool invoke(std::string_view command, framework::Invocation& invocation) override {
    if (command == "open" || command == "save") {
      // Answer through a responder that notes the chosen paths before passing the answer on.
      auto original = std::make_shared<framework::Responder>(std::move(invocation.responder));
      invocation.responder = framework::Responder(
          original->command(), [original, grants = grants_](framework::Answer answer) {
            if (answer.ok && !answer.is_bytes()) grant_answer_json(*grants, answer.json());
            original->answer(std::move(answer));
          });
    }
    return inner_->invoke(command, invocation);
  }

  void show(framework::DialogRequest request, std::function<void(framework::DialogAnswer)> done) override {
    inner_->show(std::move(request), [grants = grants_, done = std::move(done)](framework::DialogAnswer answer) {
      grant_answer(*grants, answer);
      if (done) done(std::move(answer));
    });
  }

  std::expected<framework::DialogAnswer, std::string> blocking_show(framework::DialogRequest request) override {
    auto answer = inner_->blocking_show(std::move(request));
    if (answer) grant_answer(*grants_, *answer);
    return answer;
  }

 private:
  std::shared_ptr<framework::Dialogs> inner_;
  std::shared_ptr<PathGrants> grants_;
};

}  // namespace

std::shared_ptr<framework::Dialogs> remembering_dialogs(std::shared_ptr<framework::Dialogs> inner,
                                                        std::shared_ptr<PathGrants> grants) {
  return std::make_shared<RememberingDialogs>(std::move(inner), std::move(grants));
}

}  // namespace pelzan::dispatch

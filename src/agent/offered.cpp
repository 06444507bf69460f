#include "agent/offered.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace pelzan::agent {

namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& folders() {
  static std::set<std::string> s;
  return s;
}
std::string canonical(std::string_view path) {
  if (path.empty()) return {};
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return std::filesystem::path(path).lexically_normal().string();
  std::string s = c.string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}
}  // namespace

void offer_folder(std::string_view path) {
  auto c = canonical(path);
  std::lock_guard g(mutex());
  folders().insert(std::move(c));
}

bool folder_offered(std::string_view path) {
  auto c = canonical(path);
  std::lock_guard g(mutex());
  return folders().contains(c);
}

void reset_offered_folders_for_tests() {
  std::lock_guard g(mutex());
  folders().clear();
}

}  // namespace pelzan::agent

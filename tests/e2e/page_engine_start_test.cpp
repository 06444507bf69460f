// The real program on its desktop (GTK windows with their pages, on a private Xvfb, a private
// PulseAudio as microphone) installed where the folder of its page engine extension is open to the
// group's writes: WebKit would load whatever another account put there, so the extension is not
// loaded. The main window tells it once, with the folder to mend, and the floating panel still
// works with the full script engine: a dictation shows its pill and lands in the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/support/road.hpp"
#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;

// This build's executable in a folder of its own (its libraries stay where the build put them),
// with the build's resources beside it and its page engine extension in a "web-extensions" folder
// whose group may write. Removed when dropped.
class GroupWritablePageEngine {
 public:
  static std::expected<std::unique_ptr<GroupWritablePageEngine>, std::string> create() {
    std::string pattern = (fs::temp_directory_path() / "pelzan-e2e-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed: ") + std::strerror(errno));
    std::unique_ptr<GroupWritablePageEngine> install(new GroupWritablePageEngine());
    install->root_ = pattern;
    const fs::path built = fs::canonical(program_path());
    const fs::path module = built.parent_path() / "web-extensions" / "pelzan-page-engine.so";
    if (!fs::exists(module)) return std::unexpected("the build has no " + module.string());
    std::error_code ec;
    fs::copy_file(built, install->program(), ec);
    if (!ec) fs::create_directory_symlink(built.parent_path() / "resources", install->root_ / "resources", ec);
    if (!ec) fs::create_directory(install->folder(), ec);
    if (!ec) fs::copy_file(module, install->folder() / module.filename(), ec);
    if (!ec) fs::permissions(install->folder(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                                    fs::perms::others_exec, ec);
    if (ec) return std::unexpected("cannot lay out " + install->root_.string() + ": " + ec.message());
    return install;
  }
  ~GroupWritablePageEngine() {
    std::error_code ec;
    if (!root_.empty() && std::getenv("PELZAN_E2E_KEEP") == nullptr) fs::remove_all(root_, ec);
  }
  fs::path program() const { return root_ / "pelzan"; }
  fs::path folder() const { return root_ / "web-extensions"; }

 private:
  GroupWritablePageEngine() = default;
  fs::path root_;
};

// Lines of the program's console output holding `needle` (each page line reaches it once).
std::size_t console_lines_with(Sandbox& box, std::string_view needle) {
  std::size_t n = 0;
  const std::string output = testsupport::read_file(box.program_output());
  for (auto at = output.find(needle); at != std::string::npos; at = output.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(E2ePageEngine, AGroupWritableFolderIsToldOnceAndThePanelStillWorks) {
  auto install = GroupWritablePageEngine::create();
  ASSERT_TRUE(install) << install.error();
  auto road = Road::open({}, std::nullopt, {}, {}, (*install)->program());
  ASSERT_TRUE(road) << road.error();
  auto& r = **road;
  const std::string folder = (*install)->folder().string();
  // The back end refused the folder for the panel's web context...
  EXPECT_TRUE(r.log().wait_for("[framework] the page engine extension is not loaded (" + folder + " is open to other users (mode 0775))", 30s))
      << r.log().tail(60);
  // ...and the main window's page told the user, naming the folder (its own line, written when it
  // showed the notice).
  const std::string told = "[Window] the floating panel's page engine was not loaded from " + folder + " (";
  ASSERT_TRUE(r.log().wait_for(told, 30s)) << r.log().tail(60);

  // The panel draws its pill, and the dictation lands.
  auto d = r.dictate(r.speech());
  ASSERT_TRUE(d) << d.error();
  EXPECT_LE(word_error_rate(fixture_text(), d->text), 0.25) << "target received: " << d->text;
  EXPECT_TRUE(r.log().wait_for("event=pill_frame", 10s, d->log_from)) << "the panel's page drew no pill\n" << r.log().tail(60);

  EXPECT_TRUE(r.end_program(Millis(10000))) << "the program did not end by itself\n" << r.log().tail(60);
  EXPECT_EQ(console_lines_with(r.sandbox(), told), 1u) << r.log().tail(60);
}

}  // namespace
}  // namespace pelzan::e2e

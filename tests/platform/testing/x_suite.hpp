// A test suite whose tests share one private X desktop: started before the suite's first test,
// stopped after its last. When the desktop cannot start, every test of the suite is skipped
// with the reason. A derived SetUp calls XSessionSuite::SetUp first and returns when
// IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::platform::testing {

class XSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = XSession::start();
    if (!s) {
      skip_reason_ = std::make_unique<std::string>(s.error());
      return;
    }
    session_ = std::move(*s);
  }
  static void TearDownTestSuite() {
    session_.reset();
    skip_reason_.reset();
  }
  void SetUp() override {
    if (!session_) GTEST_SKIP() << "no private X display: " << *skip_reason_;
  }

  static XSession& session() { return *session_; }

  // Opens a test window and waits until `platform` sees it as the active window (openbox hands
  // the focus to a new window).
  static std::unique_ptr<TestWindow> open_active_window(Platform& platform, TestWindow::Options options = {}) {
    auto w = TestWindow::open(*session_, std::move(options));
    EXPECT_TRUE(w) << w.error();
    if (!w) return nullptr;
    const bool active = eventually([&] {
      auto a = platform.foreground().active_window();
      return a && *a && (*a)->id == (*w)->id();
    });
    EXPECT_TRUE(active) << "the test window did not become active";
    return std::move(*w);
  }

 private:
  static inline std::unique_ptr<XSession> session_;
  static inline std::unique_ptr<std::string> skip_reason_;
};

}  // namespace pelzan::platform::testing

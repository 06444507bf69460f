// A private X desktop (Xvfb + openbox) with two X11 platforms on it: ours, which the delivery
// under test uses, and another client's (the program the user copied from).
#pragma once

#include <memory>

#include "delivery/paste.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/testing/x_suite.hpp"
#include "platform/x11.hpp"

namespace pelzan::delivery::testing {

class X11DeliverySuite : public platform::testing::XSessionSuite {
 protected:
  void SetUp() override {
    XSessionSuite::SetUp();
    if (IsSkipped()) return;
    auto p = platform::open_x11_platform(session().display());
    ASSERT_TRUE(p) << p.error();
    ours = std::shared_ptr<platform::Platform>(std::move(*p));
    auto o = platform::open_x11_platform(session().display());
    ASSERT_TRUE(o) << o.error();
    other = std::move(*o);
    ClipboardDelivery::Options opt = delivery_options();
    opt.platform = ours;
    delivery = std::make_unique<ClipboardDelivery>(opt);
  }
  void TearDown() override { delivery.reset(); }

  // What a suite sets on the delivery beyond the platform.
  virtual ClipboardDelivery::Options delivery_options() { return {}; }

  std::shared_ptr<platform::Platform> ours;
  std::unique_ptr<platform::Platform> other;
  std::unique_ptr<ClipboardDelivery> delivery;
};

}  // namespace pelzan::delivery::testing

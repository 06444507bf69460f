// Voice editing's commands through the real dispatcher: each answers from its body (not
// "not available in this build") and its row is marked wired.
#include "dispatch/fixture.hpp"

#include "dispatch/command_table.hpp"
#include "editing/anchor.hpp"

namespace pelzan::dispatch::testing {
namespace {

bool wired(std::string_view name) {
  const int i = table::find_command(name);
  return i >= 0 && table::kCommands[static_cast<std::size_t>(i)].wired;
}

class EditingDispatchTest : public DispatchTest {
 protected:
  void TearDown() override {
    editing::reset_anchor_state_for_tests();
    DispatchTest::TearDown();
  }
};

TEST_F(EditingDispatchTest, SurfaceResizeAnswersNullAndStoresTheSize) {
  start();
  EXPECT_TRUE(wired("pelzan_surface_resize"));
  auto r = invoke("pelzan_surface_resize", {{"height", 900}, {"width", 600.5}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(editing::requested_surface_height(), 560);
  EXPECT_EQ(editing::requested_surface_width(), 600.5);
  auto missing = invoke("pelzan_surface_resize", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("missing required key height"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace pelzan::dispatch::testing

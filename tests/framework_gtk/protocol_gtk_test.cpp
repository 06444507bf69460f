// The command and event protocol against the GTK back end, through real pages.
#include "../framework/protocol_suite.hpp"
#include "gtk_env.hpp"

namespace pelzan::framework::testing {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ProtocolSuite, ::testing::Types<GtkEnv>);

}  // namespace
}  // namespace pelzan::framework::testing

#include "app/panel_position.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelzan::app;

namespace {

// Primary 1920x1080 with a 40 px bar at the bottom; a second 1280x1024 monitor to its right
// whose work area has a 30 px bar at the top.
const std::vector<MonitorArea> kTwo = {
    {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
    {{1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, false},
};

TEST(PanelPosition, ClampTable) {
    using P = FloatPanelPosition;
    struct Case {
        const char* name;
        std::vector<MonitorArea> monitors;
        std::optional<P> saved;
        std::int32_t width;
        std::optional<P> expected;
    };
    const Case cases[] = {
        {"no saved position: centred on primary work area", kTwo, std::nullopt, 480, P{720, 1040}},
        {"odd width truncates", kTwo, std::nullopt, 481, P{719, 1040}},
        {"kept as saved", kTwo, P{100, 900}, 480, P{100, 900}},
        {"second monitor keeps x inside its work area", kTwo, P{2900, 700}, 480, P{2720, 700}},
        {"point off the second monitor goes to primary", kTwo, P{3000, 700}, 480, P{1440, 700}},
        {"bottom below the work area is raised", kTwo, P{100, 1079}, 480, P{100, 1040}},
        {"removed monitor falls back to primary", kTwo, P{-5000, 3000}, 480, P{0, 1040}},
        {"saved bottom above the work area is lowered", kTwo, P{100, 10}, 480, P{100, 76}},
        {"second monitor top bar keeps the panel below it", kTwo, P{2000, 40}, 480, P{2000, 106}},
        {"panel wider than the work area sits at its left edge", kTwo, P{500, 900}, 2500, P{0, 900}},
        {"wider without saved position", kTwo, std::nullopt, 2500, P{0, 1040}},
        {"no primary monitor", {{{0, 0, 100, 100}, {0, 0, 100, 100}, false}}, std::nullopt, 480, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = clamp_float_panel_position(c.monitors, c.saved, c.width, 76);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(PanelPosition, FileFormsAndRoundTrip) {
    EXPECT_EQ(serialize_float_panel_position({-12, 1040}), R"({"x":-12,"bottom":1040})");
    struct Case {
        const char* text;
        std::optional<FloatPanelPosition> expected;
    };
    const Case cases[] = {
        {R"({"x":5,"bottom":6,"extra":true})", FloatPanelPosition{5, 6}},
        {"[7, -8]", FloatPanelPosition{7, -8}},
        {R"({"x":"5","bottom":6})", std::nullopt},
        {R"({"x":5})", std::nullopt},
        {R"({"x":5.5,"bottom":6})", std::nullopt},
        {R"({"x":2147483648,"bottom":6})", std::nullopt},
        {"[1]", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_float_panel_position(c.text), c.expected) << c.text;

    fs::path root = fs::temp_directory_path() / ("pelzan-panelpos-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    EXPECT_EQ(load_float_panel_position(), std::nullopt);
    ASSERT_TRUE(store_float_panel_position({300, 900}).has_value());
    EXPECT_EQ(load_float_panel_position(), (FloatPanelPosition{300, 900}));
    auto path = float_panel_position_path();
    ASSERT_TRUE(path.has_value());
    std::ifstream in(*path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"x":300,"bottom":900})");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
}

}  // namespace

// Every window's frame stays inside the screen's free area, at the sizes people have.

#include "Tandry/Windows/WindowPlacement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::testing {
namespace {

// Goes from the content's rectangle to the whole window's, title bar and borders included. With
// the margins used below, content {400, 29, 480, 760} has the frame {399, 6, 482, 788}.
PlaceRect frameOf(const PlaceRect& content, const FrameMargins& f) {
    return {content.x - f.left, content.y - f.top, content.width + f.left + f.right,
            content.height + f.top + f.bottom};
}

TEST(WindowPlacementTest, TheFrameFitsTheFreeAreaAndTheContentShrinksToIt) {
    // Left, top, right and bottom, so a frame is 2 wider and 28 higher than its content.
    const FrameMargins openbox{1, 23, 1, 5};
    struct Case {
        std::string name;
        PlaceRect area;
        int width, height, minWidth, minHeight;
        std::optional<PlacementAsk::Point> remembered;
        PlaceRect expected;
    };
    // Positions are those of the content, while fitting and centring go by the frame. A height of
    // 900 on an 800 high screen shrinks to 800 - 28 = 772 and starts at y = 23. The width of 800
    // on 640 becomes 638, and its 328 high frame is centred at (480 - 328) / 2 = 76, which puts
    // the content at 99. The remembered 900, 700 is pulled back to 1024 - 1 - 480 = 543 and 768 -
    // 5 - 400 = 363.
    const std::vector<Case> cases = {
        {"tall on 1280x800", {0, 0, 1280, 800}, 480, 760, 300, 200, std::nullopt, {400, 29, 480, 760}},
        {"taller than 1280x800", {0, 0, 1280, 800}, 480, 900, 300, 200, std::nullopt, {400, 23, 480, 772}},
        {"short, centred", {0, 0, 1280, 800}, 500, 400, 0, 0, std::nullopt, {390, 209, 500, 400}},
        {"tall on 1024x768", {0, 0, 1024, 768}, 480, 900, 300, 200, std::nullopt, {272, 23, 480, 740}},
        {"below a top panel", {0, 32, 1024, 736}, 500, 760, 0, 0, std::nullopt, {262, 55, 500, 708}},
        {"too wide", {0, 0, 640, 480}, 800, 300, 0, 0, std::nullopt, {1, 99, 638, 300}},
        {"left where the user put it",
         {0, 0, 1280, 800},
         480,
         400,
         0,
         0,
         PlacementAsk::Point{100, 120},
         {100, 120, 480, 400}},
        // A position kept from a bigger screen comes back whole.
        {"remembered off the right",
         {0, 0, 1024, 768},
         480,
         400,
         0,
         0,
         PlacementAsk::Point{900, 700},
         {543, 363, 480, 400}},
        {"remembered above the top",
         {0, 0, 1024, 768},
         480,
         400,
         0,
         0,
         PlacementAsk::Point{-50, -10},
         {1, 23, 480, 400}},
    };
    for (const auto& c : cases) {
        PlacementAsk ask;
        ask.area = c.area;
        ask.frame = openbox;
        ask.width = c.width;
        ask.height = c.height;
        ask.minWidth = c.minWidth;
        ask.minHeight = c.minHeight;
        ask.remembered = c.remembered;
        const PlaceRect got = placeWindow(ask);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.x << "," << got.y << " " << got.width << "x"
                                   << got.height;
        // Checked apart from the exact numbers, so a wrong expected value in a new row cannot hide
        // a frame that sticks out.
        EXPECT_TRUE(c.area.contains(frameOf(got, openbox))) << c.name;
    }
}

TEST(WindowPlacementTest, ATrayBornWindowOpensByTheTrayInsideTheScreen) {
    PlacementAsk ask;
    ask.area = {0, 32, 1280, 768};  // a panel of 32 at the top holds the tray
    ask.frame = {1, 23, 1, 5};
    ask.width = 244;
    ask.height = 200;
    // The icon's middle is at 1262, so a centred window of 244 would reach 1384. It is moved left
    // until its frame ends at 1280, with the content at x = 1035.
    ask.anchor = PlaceRect{1250, 4, 24, 24};
    const PlaceRect top = placeWindow(ask);
    EXPECT_EQ(top.x + top.width + 1, 1280) << "pushed in from the right edge, under the icon";
    EXPECT_EQ(top.y - 23, 32) << "just below the panel";

    ask.area = {0, 0, 1024, 736};  // the panel at the bottom
    ask.anchor = PlaceRect{500, 740, 24, 24};
    const PlaceRect bottom = placeWindow(ask);
    EXPECT_EQ(bottom.y + bottom.height + 5, 736) << "over the icon, down to the panel";
    // There is room on both sides here, so the window is centred on the icon: 500 + 24 / 2 = 512.
    EXPECT_EQ(bottom.x + bottom.width / 2, 512);

    // The anchor is still set, so this shows that a remembered position goes before the tray icon.
    ask.remembered = PlacementAsk::Point{40, 60};
    EXPECT_EQ(placeWindow(ask).x, 40) << "once moved, it stays where the user put it";
}

}  // namespace
}  // namespace zarvo::testing

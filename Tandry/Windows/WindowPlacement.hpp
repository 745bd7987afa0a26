#pragma once
// Where a window goes and how big it may be: its frame (the window manager's title bar and
// borders included) always lies inside the screen's free area, so no button is ever cut off.
// A window comes back where the user left it, a tray-born one opens by the tray, any other in
// the middle. Plain integers in the screen's logical pixels (no Qt).

#include <optional>

namespace zarvo {

struct PlaceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool contains(const PlaceRect& other) const {
        return other.x >= x && other.y >= y && other.right() <= right() && other.bottom() <= bottom();
    }
    bool operator==(const PlaceRect&) const = default;
};

struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const FrameMargins&) const = default;
};

struct PlacementAsk {
    PlaceRect area;      // the screen less its panels
    FrameMargins frame;  // the window manager's decoration around the content
    int width = 0;       // the size the content would like
    int height = 0;
    int minWidth = 0;  // below this the content can't be used (it scrolls down to it)
    int minHeight = 0;
    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };
    std::optional<Point> remembered;  // the content's top-left where the user left it
    std::optional<PlaceRect> anchor;  // the tray icon the window belongs to
};

// The content's geometry (without the frame): as large as asked but no larger than the area less
// the frame, placed as above and then moved the least needed to bring the frame inside the area.
PlaceRect placeWindow(const PlacementAsk& ask);

// A frame to assume before the window manager has told it: a title bar and thin borders.
inline constexpr FrameMargins assumedFrame{4, 30, 4, 4};

}  // namespace zarvo

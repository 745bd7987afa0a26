/*
 * Computes the content's rectangle in two stages: the size, cut to the area less the frame, then
 * the frame's position, taken from the remembered point, else the anchor, else the middle, and
 * pushed inside the area.
 */
#include "Tandry/Windows/WindowPlacement.hpp"

#include <algorithm>

namespace zarvo {
namespace {

// Clamps without asserting lo <= hi: a frame larger than the area keeps its top-left in it.
int fit(int value, int lo, int hi) {
    return std::max(lo, std::min(value, hi));
}

}  // namespace

PlaceRect placeWindow(const PlacementAsk& ask) {
    const FrameMargins& f = ask.frame;
    const int roomWidth = std::max(1, ask.area.width - f.left - f.right);
    const int roomHeight = std::max(1, ask.area.height - f.top - f.bottom);
    PlaceRect r;
    // The minimum is itself cut to the room first: width 300, minWidth 400 and room 350 give 350.
    r.width = std::min(std::max(ask.width, std::min(ask.minWidth, roomWidth)), roomWidth);
    r.height = std::min(std::max(ask.height, std::min(ask.minHeight, roomHeight)), roomHeight);
    const int frameWidth = r.width + f.left + f.right;
    const int frameHeight = r.height + f.top + f.bottom;

    // The frame's top-left first, then the content inside it.
    int fx = 0;
    int fy = 0;
    if (ask.remembered) {
        fx = ask.remembered->x - f.left;
        fy = ask.remembered->y - f.top;
    } else if (ask.anchor) {
        const PlaceRect& a = *ask.anchor;
        fx = a.x + a.width / 2 - frameWidth / 2;
        // An anchor in the upper half gets the window 4 pixels below it, any other 4 pixels above.
        const bool upperHalf = a.y + a.height / 2 < ask.area.y + ask.area.height / 2;
        fy = upperHalf ? a.bottom() + 4 : a.y - frameHeight - 4;
    } else {
        fx = ask.area.x + (ask.area.width - frameWidth) / 2;
        fy = ask.area.y + (ask.area.height - frameHeight) / 2;
    }
    fx = fit(fx, ask.area.x, ask.area.right() - frameWidth);
    fy = fit(fy, ask.area.y, ask.area.bottom() - frameHeight);
    r.x = fx + f.left;
    r.y = fy + f.top;
    return r;
}

}  // namespace zarvo

/*
 * Picks a web upload's device symbol by exact device name, with the laptop symbol for any other
 * name, and its right-hand item by state.
 */
#include "Tandry/Panel/WebUploadCard.hpp"

namespace zarvo {

std::string WebUploadCard::deviceSymbol(const std::string& device) {
    if (device == "iPhone" || device == "Android phone") return "iphone";
    if (device == "iPad" || device == "Android tablet") return "ipad";
    return "macbook";
}

WebUploadCard::RightItem WebUploadCard::rightItem(WebUpload::State state, bool hovering) {
    // Tested first, so hovering does not change a finished upload's check mark.
    if (state == WebUpload::State::done) return RightItem::check;
    if (state == WebUpload::State::paused && hovering) return RightItem::remove;
    return RightItem::counter;
}

}  // namespace zarvo

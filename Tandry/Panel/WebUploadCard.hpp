#pragma once
// The panel's card of an upload that runs from the web or a phone: the device symbol and what the
// title line shows on its right; the texts themselves are the upload's own.

#include "ZarvoCore/API/WebUpload.hpp"

#include <string>

namespace zarvo {

struct WebUploadCard {
    static std::string deviceSymbol(const std::string& device);
    enum class RightItem { check, remove, counter };
    static RightItem rightItem(WebUpload::State state, bool hovering);
    // The soft highlight behind a paused upload under the pointer.
    static bool highlighted(WebUpload::State state, bool hovering) {
        return state == WebUpload::State::paused && hovering;
    }
};

}  // namespace zarvo

#pragma once
// A time-limited download link for one version of one item. The remote sets `expires` to the
// moment its answer arrived plus `trustedFor`; holders keep links in memory only.

#include "Platform/Clock/Date.hpp"
#include "Platform/Url/Url.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <chrono>

namespace zarvo {

struct ContentURL {
    RemoteItem item;  // its contentVersion tells which version the link serves
    Url url;          // signed storage URL; secret: never logged or shown
    Date expires;

    static constexpr std::chrono::seconds trustedFor{3000};

    bool operator==(const ContentURL&) const = default;
};

}  // namespace zarvo

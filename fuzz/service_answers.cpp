// The service's answers as the client decodes them: any body either decodes or fails with the
// decoding error every caller expects, never with another exception or a crash.

#include "FuzzSupport.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Records/Wire.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

using namespace zarvo;

namespace {

// Parses the input as JSON once and offers that body to the fromJson of each record type in turn.
// decodes runs one decoder and swallows only DecodingError, so a type that refuses the body does
// not keep the next from seeing it, while any other exception escapes and libFuzzer reports it as
// a crash. Text that wire::parse refuses ends the run before the decoders.
template <typename F>
void decodes(const nlohmann::json& body, F&& decode) {
    try {
        decode(body);
    } catch (const DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json body;
    try {
        body = wire::parse(fuzz::text(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    // j is a const reference, so no decoder can change the body for the next; even [] or {} is
    // offered to each of them.
    decodes(body, [](const auto& j) { RemoteItem::fromJson(j); });
    decodes(body, [](const auto& j) { TrashItem::fromJson(j); });
    decodes(body, [](const auto& j) { ChangePage::fromJson(j); });
    decodes(body, [](const auto& j) { ChildrenPage::fromJson(j); });
    decodes(body, [](const auto& j) { Account::fromJson(j); });
    decodes(body, [](const auto& j) { Plan::fromJson(j); });
    decodes(body, [](const auto& j) { Billing::fromJson(j); });
    decodes(body, [](const auto& j) { SharedLink::fromJson(j); });
    decodes(body, [](const auto& j) { FolderLinkMissing::fromJson(j); });
    decodes(body, [](const auto& j) { FileRequest::fromJson(j); });
    decodes(body, [](const auto& j) { ServerKeys::fromJson(j); });
    decodes(body, [](const auto& j) { WaitingDevice::fromJson(j); });
    decodes(body, [](const auto& j) { StaleShare::fromJson(j); });
    decodes(body, [](const auto& j) { Reservation::fromJson(j); });
    (void)parseISO8601(fuzz::text(data, size));
    return 0;
}

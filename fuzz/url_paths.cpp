// Outside text as URLs and as names joined to folders: URL parsing and percent decoding never
// crash, and a safe join never leaves its folder.

#include "FuzzSupport.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Url/Url.hpp"

using namespace zarvo;

// Runs one text through the URL parser, the percent coder and the folder joins, and reports a
// broken rule through fuzz::fail. Refused input is no failure: an empty optional skips its checks,
// and UrlError is swallowed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    if (auto url = Url::parse(in)) {
        (void)url->toString();
        (void)url->effectivePort();
        (void)url->isSecureOrLoopback();
        try {
            (void)url->appendingSegment(in);
            (void)url->appendingPath(in);
            (void)url->withQuery({{std::string(in), std::string(in)}});
        } catch (const UrlError&) {
        }
        if (auto again = Url::parse(url->toString()); !again) fuzz::fail("a URL's own text does not parse");
    }
    if (auto decoded = url::percentDecode(in)) {
        // Decoded values are compared, not texts, since %41 and A both decode to A and the encoder
        // can return only one of them.
        if (url::percentDecode(url::percentEncode(*decoded)) != decoded)
            fuzz::fail("percent coding loses text");
    }

    const std::filesystem::path folder = "/srv/data/Drive";
    if (auto joined = files::safeJoin(folder, in)) {
        // A single name has to lead below the folder, so the folder itself fails too; the relative
        // join has no such test.
        if (!files::isInside(folder, *joined) || *joined == folder)
            fuzz::fail("a safe name leaves its folder");
    }
    if (auto joined = files::safeJoinRelative(folder, in)) {
        if (!files::isInside(folder, *joined)) fuzz::fail("a safe relative path leaves its folder");
    }
    (void)files::isSafeName(in);
    (void)files::isTemporaryName(in);
    return 0;
}

/*
 * Checks what DriveRemote itself supplies to its implementations: the list form of contentURLs,
 * the upload overload without a link flag, and uploadPreview. FakeRemote overrides the single-item
 * calls and records what reaches them, while the tests call the inherited functions. The recorded
 * ids and flag then show how the base class used the overrides.
 */
#include "ZarvoCore/Foundation/DriveRemote.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo {
namespace {

// Serves links for every id except those listed to fail; records what it was asked.
class FakeRemote : public DriveRemote {
  public:
    // An id is recorded before any failure is thrown, so this also lists the ids that failed.
    std::vector<std::string> asked;
    std::vector<std::string> failing;
    bool cancelling = false;
    // Empty until an upload arrives, which keeps "not called" apart from "called with false".
    std::optional<bool> uploadedAsLink;

    // Calls that these tests do not expect throw, so an unplanned use by the base class shows up
    // as a failure.
    Account account(std::stop_token) override { throw std::logic_error("unused"); }
    ChangePage changes(std::int64_t, std::stop_token) override { throw std::logic_error("unused"); }
    ContentURL contentURL(const std::string& id, std::stop_token) override {
        asked.push_back(id);
        // Checked before the failing list, so cancellation wins for whichever id is asked first.
        if (cancelling) throw CancellationError();
        for (const auto& f : failing) {
            if (f == id) throw APIError(APIError::Case::notFound);
        }
        RemoteItem item;
        item.id = id;
        return ContentURL{item, *Url::parse("https://storage.example/" + id), Date()};
    }
    std::string fetch(const Url&, ByteRange, std::stop_token) override { throw std::logic_error("unused"); }
    RemoteItem createFolder(const std::string&, const std::string&, const std::string&,
                            std::stop_token) override {
        throw std::logic_error("unused");
    }
    RemoteItem item(const std::string&, std::stop_token) override { throw std::logic_error("unused"); }
    RemoteItem move(const std::string&, const std::string&, const std::string&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    void remove(const std::string&, std::optional<std::int64_t>, std::stop_token) override {}
    // The full form with the link flag. The shorter overload comes from the base class and ends up
    // here.
    RemoteItem uploadNewFile(const std::filesystem::path&, const std::string& name, const std::string&,
                             const std::string&, Date, bool link, Progress*, std::stop_token) override {
        uploadedAsLink = link;
        RemoteItem item;
        item.name = name;
        item.link = link;
        return item;
    }
    using DriveRemote::uploadNewFile;
    SaveResult uploadContents(const std::string&, const std::filesystem::path&, std::int64_t, Date,
                              const std::string&, const std::string&, Progress*, std::stop_token) override {
        throw std::logic_error("unused");
    }
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource>, const std::string&, Progress*, PartDone,
                                std::stop_token) override {
        throw std::logic_error("unused");
    }
    RemoteItem commitStream(const StreamBlob&, const std::string&, const std::string&, const std::string&,
                            Date, std::stop_token) override {
        throw std::logic_error("unused");
    }
    SaveResult commitStreamContents(const StreamBlob&, const std::string&, std::int64_t, Date,
                                    const std::string&, std::stop_token) override {
        throw std::logic_error("unused");
    }
    void forgetStream(const std::string&) noexcept override {}
};

TEST(DriveRemoteTest, DefaultContentURLsSkipsIdsThatFail) {
    FakeRemote remote;
    EXPECT_TRUE(remote.contentURLs({}, {}).empty());
    EXPECT_TRUE(remote.asked.empty());  // no request for an empty list

    remote.failing = {"b"};
    // "b" throws notFound and is left out, yet "c" is still asked for, and the links keep the
    // order of the ids.
    const auto links = remote.contentURLs({"a", "b", "c"}, {});
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].item.id, "a");
    EXPECT_EQ(links[1].item.id, "c");
    EXPECT_EQ(remote.asked, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DriveRemoteTest, CancellationEndsTheDefaultContentURLs) {
    FakeRemote remote;
    remote.cancelling = true;
    EXPECT_THROW(remote.contentURLs({"a", "b"}, {}), CancellationError);
    // Unlike a failed id, cancellation is passed on at once: "a" was asked for and "b" was not.
    EXPECT_EQ(remote.asked.size(), 1u);
}

TEST(DriveRemoteTest, UploadWithoutLinkIsNotALinkAndPreviewDefaultDoesNothing) {
    FakeRemote remote;
    // Calling through the base type uses the interface that real callers see.
    DriveRemote& asRemote = remote;
    const RemoteItem made = asRemote.uploadNewFile("/tmp/x", "x", "root", "client", Date(), nullptr, {});
    // An empty optional does not equal false, so this also proves that the override was reached.
    EXPECT_EQ(remote.uploadedAsLink, false);
    EXPECT_EQ(made.link, false);
    // FakeRemote does not override uploadPreview, so this runs the base class's own version.
    EXPECT_NO_THROW(asRemote.uploadPreview(made, "jpeg", {}));
}

}  // namespace
}  // namespace zarvo

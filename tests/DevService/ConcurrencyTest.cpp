// Many clients at once: every upload lands once, and racing creations of one
// folder make one folder.

#include "ServiceCalls.hpp"

#include <set>
#include <thread>

using namespace devservice_test;

TEST(ConcurrencyTest, ParallelUploadsAndRacingCreationsStayConsistent) {
    DevServiceProcess service;
    std::string token = service.signIn();
    constexpr int kThreads = 12;
    constexpr int kFilesEach = 4;

    std::vector<std::thread> threads;
    // The vectors get their full size before any thread starts, and each thread writes only to its
    // own index, so no lock is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::string> sameName(kThreads), sameClient(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int f = 0; f < kFilesEach; ++f) {
                std::string name = "file-" + std::to_string(t) + "-" + std::to_string(f);
                // Size and seed differ for each file, so mixed-up contents would show. Thread 2,
                // file 3 uploads 1023 bytes with seed 203.
                auto item =
                    createFile(service, token, "root", name, patterned(1000 + t * 10 + f, t * 100 + f));
                ids[t].push_back(item.value("id", ""));
            }
            // All threads ask for the same name. One creates the folder and the others get that
            // folder's id back instead of a conflict.
            auto byName = service.request("POST", "/items", token,
                                          Json{{"parentId", "root"},
                                               {"kind", "folder"},
                                               {"name", "Shared"},
                                               {"onConflict", "returnExisting"}});
            sameName[t] = byName.json()["item"].value("id", "");
            // Here the names differ and only the clientId is shared, so it alone must lead every
            // thread to the same folder.
            auto byClient = service.request("POST", "/items", token,
                                            Json{{"parentId", "root"},
                                                 {"kind", "folder"},
                                                 {"name", "Folder " + std::to_string(t)},
                                                 {"clientId", "same"}});
            sameClient[t] = byClient.json()["item"].value("id", "");
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(std::set<std::string>(sameName.begin(), sameName.end()).size(), 1u);
    EXPECT_EQ(std::set<std::string>(sameClient.begin(), sameClient.end()).size(), 1u);
    // If every request had failed, all ids would be empty strings and still count as one distinct
    // value.
    EXPECT_FALSE(sameName[0].empty());

    std::int64_t since = 0;
    auto changes = allChanges(service, token, since, 7);
    std::set<std::string> seen;
    for (auto& c : changes) seen.insert(c["id"].get<std::string>());
    // No item may appear twice in the feed. The total is 12 × 4 = 48 files plus the two shared
    // folders, 50 in all; a duplicate folder from either race would raise it.
    EXPECT_EQ(seen.size(), changes.size());
    EXPECT_EQ(changes.size(), std::size_t(kThreads * kFilesEach + 2));
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFilesEach; ++f) {
            EXPECT_EQ(download(service, token, ids[t][f]), patterned(1000 + t * 10 + f, t * 100 + f));
        }
    }
}

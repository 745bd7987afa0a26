/*
 * Checks which source ZarvoConfig takes a setting from: an address chosen in the app, the
 * environment, a user file, a system file or a built-in default. Tests that pass a Sources value
 * get it from the fixture, which answers variable lookups from a map and writes real files to a
 * temporary folder. Calls without Sources read the process's own environment, so those tests set
 * it with ScopedEnv and point the folders they need at temporary ones. A value that can't be used
 * is expected to give way to the next source, not to raise an error.
 */
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include "Platform/Files/Files.hpp"
#include "TempFolder.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarvo {
namespace {

using zarvo::testing::ScopedEnv;
using zarvo::testing::TempFolder;

class ZarvoConfigTest : public ::testing::Test {
  protected:
    // Both files are rewritten on each call, and the result holds only their paths, so use one
    // result before asking for the next. An empty text leaves that file out altogether. The user
    // file is listed first because the order of the list is the order of precedence.
    ZarvoConfig::Sources sources(std::map<std::string, std::string> env, const std::string& userFile,
                                 const std::string& systemFile) {
        const auto user = folder.path() / "user.json";
        const auto system = folder.path() / "system.json";
        files::removeIfPresent(user);
        files::removeIfPresent(system);
        if (!userFile.empty()) files::writeAtomically(user, userFile);
        if (!systemFile.empty()) files::writeAtomically(system, systemFile);
        // The lambda keeps its own copy of the map, since the parameter is gone once this returns.
        // A name missing from the map reads as unset.
        return ZarvoConfig::Sources{[env](const char* name) -> std::optional<std::string> {
                                        auto it = env.find(name);
                                        if (it == env.end()) return std::nullopt;
                                        return it->second;
                                    },
                                    {user, system}};
    }
    TempFolder folder;
};

TEST_F(ZarvoConfigTest, APIBaseURLPrecedence) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string user;
        std::string system;
        std::string expected;
    };
    const std::string dev = "http://127.0.0.1:8787";
    // Precedence works key by key: a user file holding only "Other" still lets the system file
    // give the address. A file that can't be parsed, such as the one that ends after its colon, is
    // passed over whole.
    const Case cases[] = {
        {"nothing set", {}, "", "", dev},
        {"environment wins",
         {{"ZARVO_API", "https://env.example"}},
         R"({"ZarvoAPIBaseURL":"https://user.example"})",
         "",
         "https://env.example"},
        {"unparsable environment falls through",
         {{"ZARVO_API", "not a url"}},
         R"({"ZarvoAPIBaseURL":"https://user.example"})",
         "",
         "https://user.example"},
        {"plain http to another host is ignored", {{"ZARVO_API", "http://evil.example"}}, "", "", dev},
        {"plain http to loopback is taken",
         {{"ZARVO_API", "http://localhost:9000"}},
         "",
         "",
         "http://localhost:9000"},
        {"user file before system file",
         {},
         R"({"ZarvoAPIBaseURL":"https://user.example"})",
         R"({"ZarvoAPIBaseURL":"https://system.example"})",
         "https://user.example"},
        {"system file when the user file lacks the key",
         {},
         R"({"Other":1})",
         R"({"ZarvoAPIBaseURL":"https://system.example"})",
         "https://system.example"},
        {"empty string is ignored", {}, R"({"ZarvoAPIBaseURL":""})", "", dev},
        {"a number is ignored", {}, R"({"ZarvoAPIBaseURL":42})", "", dev},
        {"malformed user file reads as absent",
         {},
         R"({"ZarvoAPIBaseURL":)",
         R"({"ZarvoAPIBaseURL":"https://system.example"})",
         "https://system.example"},
        {"file holding an array", {}, R"(["https://x.example"])", "", dev},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // sources() replaces the files of the case before, so the order of the cases doesn't
        // matter.
        EXPECT_EQ(ZarvoConfig::apiBaseURL(sources(c.env, c.user, c.system)).toString(), c.expected);
    }
}

TEST_F(ZarvoConfigTest, WebURLAndPages) {
    auto s = sources({}, "", "");
    EXPECT_EQ(ZarvoConfig::webURL(s).toString(), ZarvoConfig::publicWebURL);
    // The variable beats the user file, and its path "/base" has to survive, since pages are built
    // on it.
    s = sources({{"ZARVO_WEB", "https://web.example/base"}}, R"({"ZarvoWebURL":"https://file.example"})", "");
    EXPECT_EQ(ZarvoConfig::webURL(s).toString(), "https://web.example/base");

    TempFolder config;
    // The calls below take no Sources, so they see these variables until the end of the test.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    ScopedEnv web("ZARVO_WEB", "https://web.example/base");
    // Only the path is compared; no config.json is ever written to this folder.
    EXPECT_EQ(ZarvoConfig::configurationFiles().front(), config.path() / "Zarvo" / "config.json");
    EXPECT_EQ(ZarvoConfig::webPage("app/settings").toString(), "https://web.example/base/app/settings");
    EXPECT_EQ(ZarvoConfig::webPage("app/").toString(), "https://web.example/base/app/");
}

TEST_F(ZarvoConfigTest, GroupsAreStringsOrNone) {
    auto s =
        sources({}, R"({"ZarvoAppGroup":"","ZarvoKeychainGroup":7})", R"({"ZarvoKeychainGroup":"group.kc"})");
    EXPECT_EQ(ZarvoConfig::appGroup(s), std::optional<std::string>(""));
    // The 7 in the user file is no string, so this one key falls through to the system file's
    // "group.kc".
    EXPECT_EQ(ZarvoConfig::keychainAccessGroup(s), std::optional<std::string>("group.kc"));
    s = sources({}, "", "");
    EXPECT_FALSE(ZarvoConfig::appGroup(s).has_value());
    EXPECT_FALSE(ZarvoConfig::keychainAccessGroup(s).has_value());
}

TEST_F(ZarvoConfigTest, AUserFileTheReaderRefusesReadsAsAbsent) {
    // Both texts are well-formed JSON, but 1e999 is beyond the range of a double and the other
    // nests arrays 300 deep. The group stands before the troublesome part, so getting "system"
    // shows that nothing is kept from a file refused halfway.
    for (const std::string& user :
         {std::string(R"({"ZarvoAppGroup":"mine","n":1e999})"),
          R"({"ZarvoAppGroup":"mine","n":)" + std::string(300, '[') + std::string(300, ']') + "}"}) {
        // The second text runs to over 600 characters, so the trace shows just its start.
        SCOPED_TRACE(user.substr(0, 40));
        EXPECT_EQ(ZarvoConfig::appGroup(sources({}, user, R"({"ZarvoAppGroup":"system"})")),
                  std::optional<std::string>("system"));
    }
}

TEST_F(ZarvoConfigTest, MountPointPrecedence) {
    EXPECT_EQ(ZarvoConfig::mountPoint(sources({}, "", "")), "/Volumes/Tandry");
    EXPECT_EQ(ZarvoConfig::mountPoint(sources({}, R"({"ZarvoMountPoint":"/mnt/t"})", "")), "/mnt/t");
    // The variable wins over the file and loses its trailing slash: "/tmp/x/" becomes "/tmp/x".
    EXPECT_EQ(ZarvoConfig::mountPoint(
                  sources({{"ZARVO_MOUNT_POINT", "/tmp/x/"}}, R"({"ZarvoMountPoint":"/mnt/t"})", "")),
              "/tmp/x");
    EXPECT_EQ(ZarvoConfig::mountPoint(sources({{"ZARVO_MOUNT_POINT", "relative"}}, "", "")),
              "/Volumes/Tandry");
    // The root is an absolute path but still no place to mount on, so the default holds, as it
    // does for a relative path.
    EXPECT_EQ(ZarvoConfig::mountPoint(sources({{"ZARVO_MOUNT_POINT", "/"}}, "", "")), "/Volumes/Tandry");
}

// The server chosen in the app comes before the environment and the files, for the drive and the
// agent as for the app; what it can't use leaves the default in place.
TEST_F(ZarvoConfigTest, AServerChosenInTheAppComesFirst) {
    TempFolder container;
    ScopedEnv box("ZARVO_CONTAINER", container.path().c_str());
    ScopedEnv api("ZARVO_API", "http://127.0.0.1:8788");
    ScopedEnv web("ZARVO_WEB", "https://web.example");
    // The fixture's folder has no Zarvo/config.json, which keeps the settings of whoever runs the
    // test out of it.
    ScopedEnv config("XDG_CONFIG_HOME", folder.path().c_str());
    // The cases write this file directly, so that they can also hold texts of a shape the app's
    // writer might not produce.
    const auto file = container.path() / SharedContainer::serverAddressName;
    struct Case {
        const char* what;
        std::optional<std::string> text;
        // What the reader should make of the text; nullopt means the text is ignored and the
        // environment's addresses stay in force.
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"none chosen", std::nullopt, std::nullopt},
        {"https, as the app writes it", "https://drive.example.org\n", "https://drive.example.org"},
        {"under a path", "https://example.org/tandry", "https://example.org/tandry"},
        {"http on this computer", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http to another computer", "http://drive.example.org", std::nullopt},
        {"a query", "https://drive.example.org/?a=b", std::nullopt},
        {"not an address", "drive example", std::nullopt},
        {"empty", "", std::nullopt},
        {"two lines", "https://a.example\nhttps://b.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files::removeIfPresent(file);
        // No text means no file, which is a different case from a file with nothing in it.
        if (c.text) files::writeAtomically(file, *c.text);
        const auto chosen = ZarvoConfig::chosenServer();
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->toString()) : std::nullopt, c.chosen);
        EXPECT_EQ(ZarvoConfig::apiBaseURL().toString(), c.chosen.value_or("http://127.0.0.1:8788"));
        EXPECT_EQ(ZarvoConfig::webURL().toString(), c.chosen.value_or("https://web.example"));
        // The default stays what the environment says, chosen or not.
        EXPECT_EQ(ZarvoConfig::defaultAPIBaseURL().toString(), "http://127.0.0.1:8788");
    }
    // The app's writer and the reader agree, and none removes the choice.
    ASSERT_TRUE(SharedContainer::setServerAddress("https://drive.example.org"));
    EXPECT_EQ(ZarvoConfig::chosenServer(), Url::parse("https://drive.example.org"));
    ASSERT_TRUE(SharedContainer::setServerAddress(std::nullopt));
    EXPECT_EQ(ZarvoConfig::chosenServer(), std::nullopt);
    // Clearing a choice that is already gone still counts as success.
    EXPECT_TRUE(SharedContainer::setServerAddress(std::nullopt));
}

}  // namespace
}  // namespace zarvo

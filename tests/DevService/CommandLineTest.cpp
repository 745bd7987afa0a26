/*
 * Runs the service program with command lines that end by themselves, and judges the exit code,
 * the output and what is left on disk. Each runService call takes its arguments as one string,
 * which may include a shell redirection for standard input. In these cases exit code 2 goes with
 * unknown, missing or unusable arguments, and 1 with a well-formed command whose email, password
 * or data folder is refused. The data folder test builds its folders under one temporary directory
 * and removes it at the end.
 */
#include "ServiceCalls.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using devservice_test::runService;

TEST(CommandLineTest, HelpExplainsEveryFlag) {
    auto help = runService("--help");
    EXPECT_EQ(help.exitCode, 0);
    for (const char* flag :
         {"--port", "--listen", "--data", "--add-account", "--password", "--quota", "--part-size",
          "--max-file-size", "--upload-ttl", "--threads", "--test-faults", "--verbose", "--help"}) {
        EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
    }
}

TEST(CommandLineTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* args;
        int exitCode;
    };
    // 70000 lies above 65535, the highest TCP port. An empty standard input gives no password at
    // all and exits with 2, while a password that is given but too short exits with 1.
    const Case cases[] = {
        {"--bogus", 2},
        {"--port", 2},
        {"--port 70000", 2},
        {"--port abc", 2},
        {"--data /nonexistent-dir-for-tests --add-account a@example.com", 2},
        {"--data /nonexistent-dir-for-tests --password secretsecret", 2},
        {"--data /nonexistent-dir-for-tests --add-account not-an-email --password secretsecret", 1},
        {"--data /nonexistent-dir-for-tests --add-account a@example.com --password short", 1},
        {"--data /nonexistent-dir-for-tests --add-account a@example.com --password - < /dev/null", 2},
    };
    for (const auto& c : cases) {
        auto r = runService(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("tandry-dev-service:"), std::string::npos) << c.args;
    }
}

// The data folder: a new one is made for its owner alone; an existing one keeps its mode; a folder
// that holds something else is refused and left as it was.
TEST(CommandLineTest, DataFolderModesAreKeptAndForeignFoldersRefused) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tandry-data-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path base = pattern;
    // The mask drops the file type bits but keeps the sticky bit, without which 01777 would read
    // as 0777.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const std::string account = " --add-account a@example.com --password secretsecret";

    // The password can come from standard input instead of the command line.
    fs::path fresh = base / "new" / "data";
    std::ofstream(base / "password") << "secret from stdin\n";
    auto made = runService("--data " + fresh.string() + " --add-account a@example.com --password - < " +
                           (base / "password").string());
    EXPECT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(mode(fresh), 0700u);

    // The mode is set with chmod because the one from create_directory depends on the umask.
    fs::path shared = base / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    auto inShared = runService("--data " + shared.string() + account);
    EXPECT_EQ(inShared.exitCode, 0) << inShared.output;
    EXPECT_EQ(mode(shared), 01777u);
    // Its own folder, now not empty, is taken again.
    EXPECT_EQ(runService("--data " + shared.string() + account).exitCode, 0);

    fs::path foreign = base / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    std::ofstream(foreign / "notes.txt") << "mine";
    auto refused = runService("--data " + foreign.string() + account);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("not empty"), std::string::npos) << refused.output;
    EXPECT_EQ(mode(foreign), 0755u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(foreign)) left.push_back(e.path().filename());
    // Only the original file is left, so the refusal came before the service put anything into the
    // folder.
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

    fs::remove_all(base);
}

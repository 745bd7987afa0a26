#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Run {
    int exitCode = -1;
    std::string output;
};

Run run(const std::string& args) {
    std::string command = std::string(ZARVO_DEV_SERVICE_PATH) + " " + args + " 2>&1";
    Run result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

TEST(CommandLineTest, HelpExplainsEveryFlag) {
    auto help = run("--help");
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
    const Case cases[] = {
        {"--bogus", 2},
        {"--port", 2},
        {"--port 70000", 2},
        {"--port abc", 2},
        {"--data /nonexistent-dir-for-tests --add-account a@example.com", 2},
        {"--data /nonexistent-dir-for-tests --password secretsecret", 2},
        {"--data /nonexistent-dir-for-tests --add-account not-an-email --password secretsecret", 1},
        {"--data /nonexistent-dir-for-tests --add-account a@example.com --password short", 1},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("tandry-dev-service:"), std::string::npos) << c.args;
    }
}

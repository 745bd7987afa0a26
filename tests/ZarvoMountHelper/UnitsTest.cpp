/*
 * Checks the mount helper's building blocks one by one, without mounting a drive: settings from
 * arguments, the unit a drive runs in, command running, the search for programs using a volume,
 * handed-over sockets and message frames. Other tests take the shipped unit files and scripts from
 * ZARVO_SOURCE_DIR and compare them with what the code expects. Inputs are throw-away: folders
 * under /tmp, a fake process table, socket pairs and stub tools. Tests that need root or
 * systemd-analyze skip themselves when it isn't there.
 */
#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Services/Services.hpp"
#include "ZarvoMountHelper/CommandRunner.hpp"
#include "ZarvoMountHelper/DriveLauncher.hpp"
#include "ZarvoMountHelper/Helper.hpp"
#include "ZarvoMountHelper/Holders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

TEST(HelperSettingsTest, ArgumentsChangeTheDefaultsAndBadOnesAreRefused) {
    auto settings = HelperSettings::fromArguments({"--socket", "/run/x.sock", "--allow", "/opt/a", "--allow",
                                                   "/opt/b", "--idle-seconds", "1.5", "--tool-seconds", "3"});
    EXPECT_EQ(settings.socketPath, "/run/x.sock");
    // The two given programs are the whole list, so the first --allow replaces the defaults and
    // the second adds to it.
    EXPECT_EQ(settings.allowedPrograms, (std::vector<fs::path>{"/opt/a", "/opt/b"}));
    // Fractions of a second count: 1.5 becomes 1500 ms.
    EXPECT_EQ(settings.idleTime, std::chrono::milliseconds(1500));
    EXPECT_EQ(settings.toolTimeLimit, std::chrono::seconds(3));
    EXPECT_EQ(HelperSettings::fromArguments({}).allowedPrograms.size(), 2u);

    // In order: a relative program path, an option without its value, zero, a negative number,
    // trailing text after a number, an unknown option, and a value that parses as a float but is
    // no number.
    const std::vector<std::vector<std::string>> bad = {
        {"--allow", "relative/path"}, {"--socket"},    {"--idle-seconds", "0"},   {"--idle-seconds", "-1"},
        {"--idle-seconds", "5x"},     {"--what", "x"}, {"--tool-seconds", "nan"},
    };
    for (const auto& arguments : bad) {
        EXPECT_THROW(HelperSettings::fromArguments(arguments), std::invalid_argument) << arguments.front();
    }
}

TEST(HelperSettingsTest, TheShippedSocketUnitListensWhereTheHelperAndTheAppLook) {
    std::ifstream unit(fs::path(ZARVO_SOURCE_DIR) / "ZarvoMountHelper/systemd/zarvo-mount-helper.socket");
    std::string line, listen;
    while (std::getline(unit, line)) {
        // rfind with position 0 matches only at the start of the line, and 13 is the length of
        // "ListenStream=". If the unit can't be read, listen stays empty and the comparison below
        // fails.
        if (line.rfind("ListenStream=", 0) == 0) listen = line.substr(13);
    }
    EXPECT_EQ(listen, HelperSettings::defaults().socketPath.string());
}

// The value of a key in a unit file; empty when it's missing.
std::string unitValue(const fs::path& unit, const std::string& key) {
    std::ifstream file(unit);
    std::string line, value;
    while (std::getline(file, line)) {
        // The "=" is part of the match, so asking for ExecStart doesn't pick up ExecStartPre. When
        // a key is repeated, the last line wins.
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    }
    return value;
}

// Splits on whitespace only and knows nothing of systemd's quoting, so it suits command lines
// whose paths hold no spaces.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

TEST(DriveUnitTest, TheDriveRunsAsTheCallerInTheCallersSliceWithItsCommandAsAVector) {
    const std::vector<std::string> environment{"HOME=/home/ann", "ZARVO_MOUNT_POINT=/Volumes/Tandry"};
    // A path with a space and a shell character stays one argument.
    const auto unit =
        driveUnit("/usr/bin/zarvofs", "/Volumes/My Tandry;x", 1001, 1002, environment, "/home/ann", 7, "t1");
    // The name carries the user id and the caller's tag, here 1001 and t1.
    EXPECT_EQ(unit.name, "zarvo-drive-1001-t1.service");
    // A property that isn't set comes back as "(missing)", so the comparison fails with a readable
    // value instead of following a null pointer.
    auto value = [&](const std::string& name) -> services::UnitValue {
        const auto* found = unit.find(name);
        return found ? *found : services::UnitValue(std::string("(missing)"));
    };
    EXPECT_EQ(value("Slice"), services::UnitValue(std::string("user-1001.slice")));
    EXPECT_EQ(value("User"), services::UnitValue(std::string("1001")));
    EXPECT_EQ(value("Group"), services::UnitValue(std::string("1002")));
    // The argument vector begins with the program itself, as argv[0], followed by the mount point
    // unsplit.
    EXPECT_EQ(value("ExecStart"),
              services::UnitValue(std::vector<services::ExecCommand>{
                  {"/usr/bin/zarvofs", {"/usr/bin/zarvofs", "/Volumes/My Tandry;x"}, false}}));
    EXPECT_EQ(value("Environment"), services::UnitValue(environment));
    // Both output streams go to the one descriptor passed in, 7 here.
    EXPECT_EQ(value("StandardOutputFileDescriptor"), services::UnitValue(services::HandedDescriptor{7}));
    EXPECT_EQ(value("StandardErrorFileDescriptor"), services::UnitValue(services::HandedDescriptor{7}));
    // The leading "-" tells systemd to start the unit even if the folder doesn't exist.
    EXPECT_EQ(value("WorkingDirectory"), services::UnitValue(std::string("-/home/ann")));
    // Each drive gets a name of its own, so a drive still saving never blocks the next one.
    EXPECT_NE(driveUnit("/usr/bin/zarvofs", "/Volumes/Tandry", 1001, 1002, {}, "/", 7, "t2").name, unit.name);
}

TEST(HelperUnitTest, TheShippedServiceScoresAsHardenedAsMountingAllows) {
    // Measured 4.0 with systemd 252 (9.6 with no sandbox); what stays open is explained in the unit.
    constexpr double highestExposure = 4.5;
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    char pattern[] = "/tmp/zarvo-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    std::ifstream source(fs::path(ZARVO_SOURCE_DIR) / "ZarvoMountHelper/systemd/zarvo-mount-helper.service");
    std::stringstream text;
    text << source.rdbuf();
    std::string unit = text.str();
    // The shipped file is a template; its placeholders are filled in before it is scored. Each
    // search starts again from the beginning, which ends because no replacement contains its own
    // placeholder.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"@LIBEXECDIR@", "/usr/libexec"}, {"@BINDIR@", "/usr/bin"}}) {
        for (auto at = unit.find(from); at != std::string::npos; at = unit.find(from))
            unit.replace(at, from.size(), to);
    }
    // The file keeps the real unit name because systemd-analyze repeats it in the line searched
    // for below.
    const auto file = folder / "zarvo-mount-helper.service";
    std::ofstream(file) << unit;
    process::Options options;
    options.timeLimit = std::chrono::seconds(60);
    auto result =
        process::run("/usr/bin/systemd-analyze", {"security", "--offline=true", file.string()}, options);
    // Cleared before the assertions, so a failing score leaves no folder behind.
    fs::remove_all(folder);
    const std::string all = result.standardOutput + result.standardError;
    const std::string mark = "Overall exposure level for zarvo-mount-helper.service: ";
    const auto at = all.find(mark);
    ASSERT_NE(at, std::string::npos) << all;
    // stod reads the number after the mark and stops at the first character that doesn't belong to
    // it, so the rating word that follows does no harm.
    const double exposure = std::stod(all.substr(at + mark.size()));
    EXPECT_LE(exposure, highestExposure) << all;
}

// Owns a fresh folder for the length of a test. If mkdtemp fails, path stays empty, so tests must
// check it before building paths from it.
struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/zarvo-units-XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Makes a tiny shell script that stands in for a built program. The stream is closed before the
// mode changes, so the file is complete by then.
void writeProgram(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
}

TEST(InstallMountHelperTest, InstallsWhatTheHelperStartsAtThePathsItIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root";
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto build = folder.path / "build";
    writeProgram(build / "ZarvoMountHelper/Program/zarvo-mount-helper");
    writeProgram(build / "FileSystemExtension/Program/zarvofs");
    const auto prefix = folder.path / "prefix";
    const auto units = folder.path / "units";
    const auto stage = folder.path / "stage";
    // The order matters: both passes share the build and stage folders, so running with the app
    // first would leave its files behind and spoil the check that it is absent.
    for (bool withApp : {false, true}) {
        if (withApp) writeProgram(build / "Tandry/Program/tandry");
        process::Options options;
        options.timeLimit = std::chrono::seconds(60);
        // The script learns where to install from these variables; DESTDIR puts everything under
        // the stage folder while the unit must still name the final paths.
        options.environment =
            std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PREFIX=" + prefix.string(),
                                     "SYSTEMD_DIR=" + units.string(), "DESTDIR=" + stage.string()};
        auto result = process::run(fs::path(ZARVO_SOURCE_DIR) / "scripts/install-mount-helper",
                                   {build.string()}, options);
        ASSERT_TRUE(result.succeeded()) << result.standardOutput << result.standardError;
        // relative_path drops the leading slash. Joining an absolute path with "/" would discard
        // stage and look at the real location instead.
        const auto staged = [&](const fs::path& path) { return stage / path.relative_path(); };
        for (const auto& installed : {prefix / "libexec/zarvo-mount-helper", prefix / "bin/zarvofs"}) {
            struct stat st {};
            ASSERT_EQ(::stat(staged(installed).c_str(), &st), 0) << installed;
            EXPECT_EQ(st.st_uid, 0u) << installed;
            // The mask 07777 includes the setuid, setgid and sticky bits, so 0755 also means that
            // none of them is set.
            EXPECT_EQ(st.st_mode & 07777, 0755u) << installed;
        }
        EXPECT_EQ(fs::exists(staged(prefix / "bin/tandry")), withApp);
        EXPECT_TRUE(fs::exists(staged(units / "zarvo-mount-helper.socket")));

        // The unit starts the helper at its final path, told where the programs it starts and
        // lets call are.
        auto command = words(unitValue(staged(units / "zarvo-mount-helper.service"), "ExecStart"));
        // Needed before begin() + 1 below, which is only valid when there is at least one word.
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(command.front(), (prefix / "libexec/zarvo-mount-helper").string());
        // The unit's arguments go through the helper's own parser, so an option it doesn't know
        // would throw here.
        auto settings = HelperSettings::fromArguments({command.begin() + 1, command.end()});
        EXPECT_EQ(settings.fileSystemProgram, prefix / "bin/zarvofs");
        // Both passes expect the same list: the app's path is allowed even when the app wasn't
        // installed.
        EXPECT_EQ(settings.allowedPrograms,
                  (std::vector<fs::path>{prefix / "bin/tandry", prefix / "bin/zarvofs"}));
    }
}

TEST(CommandLineHelpTest, EveryScriptAndProgramAnswersHelpWithoutDoingAnything) {
    // Tools a script would start to do its work: each leaves a mark and fails.
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto stubs = folder.path / "stubs";
    const auto mark = folder.path / "started";
    fs::create_directories(stubs);
    for (const char* tool :
         {"cmake", "ninja", "clang", "clang++", "ctest", "apt-get", "sudo", "systemctl", "install"}) {
        // Each stub appends its own path to the mark file, so the file's mere existence shows that
        // a tool was started.
        std::ofstream(stubs / tool) << "#!/bin/sh\necho \"$0\" >> '" << mark.string() << "'\nexit 97\n";
        ::chmod((stubs / tool).c_str(), 0755);
    }
    std::vector<fs::path> programs{ZARVO_HELPER_PATH};
#ifdef ZARVO_PREVIEW_PATH
    programs.push_back(ZARVO_PREVIEW_PATH);
#endif
    const fs::path source = ZARVO_SOURCE_DIR;
    // Adds the executable regular files directly inside a folder; subfolders are not searched,
    // which is why bench gets a loop of its own.
    auto addScripts = [&](const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0)
                programs.push_back(entry.path());
        }
    };
    addScripts(source / "scripts");
    addScripts(source / ".ci");
    for (const auto& entry : fs::directory_iterator(source / "bench")) {
        if (entry.is_directory()) addScripts(entry.path());
    }
    for (const auto& program : programs) {
        process::Options options;
        options.timeLimit = std::chrono::seconds(60);
        // The stubs come first in PATH and so hide the real tools of the same name, while the
        // shell and basic commands are still found. HOME and the build folders point into the
        // temporary folder.
        options.environment = std::vector<std::string>{
            "PATH=" + stubs.string() + ":/usr/bin:/bin", "HOME=" + folder.path.string(),
            "ZARVO_FUZZ_BUILD_DIR=" + (folder.path / "fuzz").string(),
            "ZARVO_BUILD_DIR=" + (folder.path / "build").string()};
        options.workingDirectory = folder.path;
        auto result = process::run(program, {"--help"}, options);
        EXPECT_EQ(result.exitCode, 0) << program << ": " << result.standardError;
        // Leaving out the first letter accepts both "Usage:" and "usage:".
        EXPECT_NE(result.standardOutput.find("sage:"), std::string::npos)
            << program << ": " << result.standardOutput;
        EXPECT_FALSE(fs::exists(mark)) << program << " started a tool";
        // Cleared so that one program's mark isn't blamed on the next.
        fs::remove(mark);
    }
}

TEST(CommandRunnerTest, StatusOutputAndTimeLimit) {
    // Standard output and error arrive together in the order written, with outer whitespace
    // trimmed: "  padded" plus a space and two newlines gives "padded". The lone byte 0xFF (octal
    // 377) is no valid UTF-8 and becomes the three bytes of U+FFFD. The last script ignores TERM,
    // so only a stronger end stops it; its result is -2, and the "started" it printed is dropped.
    struct Case {
        std::string script;
        CommandResult expected;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", {3, "out\nerr"}},
        {"printf '  padded \\n\\n'", {0, "padded"}},
        {"printf 'bad \\377 byte'", {0, "bad \xEF\xBF\xBD byte"}},
        {"echo $LC_ALL", {0, "C"}},
        {"trap '' TERM; echo started; sleep 30", {-2, "timed out"}},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runCommand("/bin/sh", {"-c", c.script}, std::chrono::milliseconds(500)), c.expected)
            << c.script;
        // Ten seconds is well under the script's sleep of 30, so passing means the 500 ms limit
        // ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.script;
    }
    // A program that can't be started gives -1 and a message rather than an exception.
    auto missing = runCommand("/nonexistent/tool", {});
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.output.empty());
}

TEST(HoldersTest, ProcessesWorkingOrHoldingFilesInsideAreNamed) {
    char pattern[] = "/tmp/zarvo-holders-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path folder = pattern;
    fs::create_directory(folder / "vol");
    // Its name begins with "vol" too, so a plain string-prefix comparison would wrongly count
    // process 13.
    fs::create_directory(folder / "volume-next-door");
    // A fake process table: one working inside, one with a file open inside, one beside it.
    auto proc = folder / "proc";
    // Links may point at nothing: vol/sub and file.txt are never created, so the search has to
    // work from the link text. An empty fd leaves the process with no open file.
    auto add = [&](const std::string& pid, const std::string& comm, const fs::path& cwd, const fs::path& fd) {
        fs::create_directories(proc / pid / "fd");
        std::ofstream(proc / pid / "comm") << comm << "\n";
        fs::create_directory_symlink(cwd, proc / pid / "cwd");
        if (!fd.empty()) fs::create_symlink(fd, proc / pid / "fd" / "3");
        std::ofstream(proc / pid / "maps") << "";
    };
    // Processes 10 and 12 are both bash, yet the expected list names it once.
    add("10", "bash", folder / "vol" / "sub", {});
    add("11", "editor", "/", folder / "vol" / "file.txt");
    add("12", "bash", folder / "vol", {});
    add("13", "beside", folder / "volume-next-door", folder / "volume-next-door" / "x");
    // /proc also has entries that aren't process numbers; this one works inside the volume and
    // must still be left out.
    add("self", "ignored", folder / "vol", {});
    std::ofstream(proc / "14" / "maps");
    fs::create_directories(proc / "14");
    std::ofstream(proc / "14" / "comm") << "mapper\n";
    // This process has neither a cwd link nor an fd folder, so the mapped library alone makes it a
    // user of the volume.
    std::ofstream(proc / "14" / "maps")
        << "7f00-7f10 r--p 00000000 00:2a 12 " << (folder / "vol" / "lib.so").string() << "\n";
    EXPECT_EQ(programsUsing(folder / "vol", proc), (std::vector<std::string>{"bash", "editor", "mapper"}));
    // Joining with an empty path adds a trailing slash, which must not change the answer.
    EXPECT_EQ(programsUsing(folder / "vol" / "", proc),
              (std::vector<std::string>{"bash", "editor", "mapper"}));
    fs::remove_all(folder);
}

TEST(ServicesTest, HandedOverSocketsAreTakenOnlyWhenMeantForThisProcess) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A handed-over socket always starts at descriptor 3; open it when nothing holds it yet.
    bool madeThree = ::fcntl(services::firstListenFd, F_GETFD) < 0;
    if (madeThree) {
        ASSERT_EQ(::dup2(pair[0], services::firstListenFd), services::firstListenFd);
    }
    // Only the first case names this process and a positive count. The others have a different
    // pid, a count of zero, and a count that isn't a number.
    struct Case {
        std::string pid;
        const char* count;
        std::vector<int> expected;
    } cases[] = {
        {std::to_string(::getpid()), "1", {3}},
        {std::to_string(::getpid() + 1), "1", {}},
        {std::to_string(::getpid()), "0", {}},
        {std::to_string(::getpid()), "x", {}},
    };
    // The variables are set anew each round because listenFds removes them, even when it refuses
    // the sockets.
    for (const auto& c : cases) {
        ::setenv("LISTEN_PID", c.pid.c_str(), 1);
        ::setenv("LISTEN_FDS", c.count, 1);
        EXPECT_EQ(services::listenFds(), c.expected) << c.pid << " " << c.count;
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    }
    if (madeThree) ::close(services::firstListenFd);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(IpcTest, FramesAreCheckedForSizeAndForm) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ipc::Fd a(pair[0]), b(pair[1]);
    ipc::send(a.get(), {{"op", "version"}}, std::chrono::seconds(1));
    EXPECT_EQ(ipc::receive(b.get(), std::chrono::seconds(1)), (json::Json{{"op", "version"}}));

    // A frame is a four-byte length, high byte first, then JSON. The cases are a length of
    // 2147483647, a length of zero, a complete "[1]" that is valid JSON but no object, and a
    // length of 2 with a single byte sent, which waits until the time runs out. The explicit sizes
    // keep the zero bytes in the strings.
    struct Case {
        std::string bytes;
        ipc::IpcError::Kind kind;
    } cases[] = {
        {std::string("\x7f\xff\xff\xff", 4), ipc::IpcError::Kind::badMessage},
        {std::string("\0\0\0\0", 4), ipc::IpcError::Kind::badMessage},
        {std::string("\0\0\0\x03[1]", 7), ipc::IpcError::Kind::badMessage},
        {std::string("\0\0\0\x02{", 5), ipc::IpcError::Kind::timedOut},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::write(a.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        try {
            ipc::receive(b.get(), std::chrono::milliseconds(200));
            ADD_FAILURE() << "accepted a bad frame";
        } catch (const ipc::IpcError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
        // Drain what the bad frame left.
        char sink[64];
        // Leftover bytes would be read as the start of the next case's frame. MSG_DONTWAIT makes
        // recv fail once nothing is left, which ends the loop.
        while (::recv(b.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    // Replacing the descriptor closes this end, so the receive below meets the end of the stream.
    // It has to come after the cases, which still write to it.
    a = ipc::Fd();
    EXPECT_THROW(ipc::receive(b.get(), std::chrono::seconds(1)), ipc::IpcError);
    EXPECT_THROW(ipc::call("/nonexistent/socket", {{"op", "version"}}, std::chrono::seconds(1)),
                 ipc::IpcError);
}

}  // namespace
}  // namespace zarvo

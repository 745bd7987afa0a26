// Four mounted drives (two accounts, two computers each, every computer with its own container and
// keyring) over two service instances that share one PostgreSQL database and one S3 bucket. Each
// computer copies in, edits, renames and deletes files at random while one instance is killed in the
// middle of uploads and started again. At the end every computer holds, byte for byte, what the
// service holds (read back from the store with an empty cache), the service holds every file each
// computer wrote, and after the service's upkeep the bucket holds no upload nor object that no
// record refers to.
//
// ZARVO_FLEET_SEED     the random operations' seed (printed; by default one from the clock)
// ZARVO_FLEET_SECONDS  how long the computers work (default 20; the long form by hand: 300, with
//                      an instance killed every minute)
// Needs /dev/fuse, PostgreSQL (ZARVO_TEST_POSTGRES), an S3 store (ZARVO_TEST_S3_ENV) and the keyring's
// programs; skips naming what is missing.

#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/PrivateKeyring.hpp"
#include "tests/Support/S3TestStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Relative path in an account's drive -> its bytes.
using Files = std::map<std::string, std::string>;

// The file's bytes; a read error (a drive answers ENETUNREACH after a minute without its service)
// ends the read and is left in `error`.
std::string readAll(const fs::path& path, int* error = nullptr) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (error) *error = errno;
        return bytes;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && error) *error = errno;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

std::int64_t environmentNumber(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    try {
        return std::stoll(value);
    } catch (const std::exception&) {
        ADD_FAILURE() << name << " is not a number: " << value;
        return fallback;
    }
}

bool servedByFuse(const fs::path& point) {
    struct statfs st {};
    constexpr long fuseMagic = 0x65735546;
    return ::statfs(point.c_str(), &st) == 0 && static_cast<long>(st.f_type) == fuseMagic;
}

std::optional<int> mountIdAt(const fs::path& point) {
    auto entry = zarvo::volumes::visibleMountAt(
        zarvo::volumes::parseMountInfo(zarvo::volumes::readMountInfo()), point);
    if (!entry || entry->fileSystemType != "fuse.zarvofs") return std::nullopt;
    return entry->mountId;
}

pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                const fs::path& input, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || entry.rfind("ZARVO_CONTAINER=", 0) == 0)
            continue;
        env.emplace_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(failed));
    return pid;
}

// One computer: a container, a keyring of its own holding its session, and its drive on one instance.
class Computer {
  public:
    Computer(std::string name, fs::path folder, std::string email)
        : name(std::move(name)), email(std::move(email)), folder_(std::move(folder)) {
        fs::create_directories(folder_ / "container");
        fs::create_directories(mountPoint());
    }
    ~Computer() {
        stop(SIGKILL);
        if (mountIdAt(mountPoint())) zarvo::filesystem::unmountLazily(mountPoint());
    }

    // Keeps the session in this computer's keyring, as the app does after sign-in.
    void keepToken(const std::string& token) {
        const auto file = folder_ / "token";
        {
            std::ofstream out(file, std::ios::trunc);
            out << token;
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        pid_t pid = spawnWith({ZARVO_SAVE_TOKEN}, {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address()}, file,
                              folder_ / "save-token.log");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        fs::remove(file);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(
                name + ": the keyring did not keep the session: " + readAll(folder_ / "save-token.log"));
    }

    // Starts zarvofs against `api`; true once its volume answers.
    bool start(const std::string& api) {
        auto before = mountIdAt(mountPoint());
        pid_ = spawnWith(
            {ZARVO_BINARY_DIR "/FileSystemExtension/Program/zarvofs"},
            // The drive's trail of each node, with the names, for a failure to be traced.
            {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "ZARVO_CONTAINER=" + container().string(),
             "ZARVO_MOUNT_POINT=" + mountPoint().string(), "ZARVO_API=" + api, "ZARVO_LOG_LEVEL=debug",
             "ZARVO_LOG_PRIVATE=1"},
            "/dev/null", folder_ / "zarvofs.log");
        return eventually(
                   [&] {
                       auto now = mountIdAt(mountPoint());
                       return exited() || (now && now != before && servedByFuse(mountPoint()));
                   },
                   60s) &&
               !exited();
    }
    // Ends the drive; its exit status (-1 when it did not end).
    int stop(int signal) {
        if (pid_ > 0 && !exited()) ::kill(pid_, signal);
        eventually([&] { return exited(); }, 60s);
        return exited() ? status_ : -1;
    }

    fs::path mountPoint() const { return folder_ / "Tandry"; }
    fs::path container() const { return folder_ / "container"; }
    std::string log() const { return readAll(folder_ / "zarvofs.log"); }
    zarvo::ZarvoDrive::Status status() const {
        try {
            return zarvo::ZarvoDrive::Status::decode(readAll(container() / "drive-status.json"));
        } catch (const std::exception&) {
            return {};
        }
    }

    const std::string name, email;
    zarvo::testing::PrivateKeyring keyring;
    // This computer's own folder in its account's drive, and what the test put there.
    Files files;
    // Every operation done, to say how a file that ends wrong got there.
    std::vector<std::string> journal;
    std::atomic<int> operations{0};
    std::string failure;

  private:
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }

    fs::path folder_;
    pid_t pid_ = 0;
    int status_ = -1;
};

std::string randomBytes(std::mt19937_64& random, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    for (; i < size; ++i) bytes[i] = static_cast<char>(random());
    return bytes;
}

// Writes `bytes` at `offset` of the file (made when missing) and closes it; the error, or empty.
std::string writeAt(const fs::path& path, const std::string& bytes, off_t offset, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) return "open " + path.string() + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            return "write " + path.string() + ": " + why;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return "close " + path.string() + ": " + std::strerror(errno);
    return {};
}

// The drive's files under `top` (relative paths), with their bytes when asked (sizes otherwise).
Files filesUnder(const fs::path& top, bool withBytes) {
    Files found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto relative = fs::relative(it->path(), top).string();
        found[relative] = withBytes ? readAll(it->path()) : std::to_string(it->file_size(ec));
    }
    return found;
}

Files sizesOf(const Files& files) {
    Files sizes;
    for (const auto& [path, bytes] : files) sizes[path] = std::to_string(bytes.size());
    return sizes;
}

// What the service lists for an account, every file with its size.
Files serviceSizes(const std::string& api, const std::string& token) {
    zarvo::ZarvoAPI client(*zarvo::Url::parse(api), zarvo::http::Session::make(), [token] { return token; });
    Files found;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                           const std::string& prefix) {
        std::optional<std::string> cursor;
        do {
            auto page = client.children(id, cursor, 500, {});
            for (const auto& item : page.items) {
                if (item.isFolder())
                    walk(item.id, prefix + item.name + "/");
                else
                    found[prefix + item.name] = std::to_string(item.size);
            }
            cursor = page.nextCursor;
        } while (cursor);
    };
    walk("root", "");
    return found;
}

std::string difference(const Files& want, const Files& got) {
    std::string text;
    for (const auto& [path, bytes] : want) {
        auto it = got.find(path);
        if (it == got.end())
            text += "  missing " + path + "\n";
        else if (it->second != bytes)
            text += "  different " + path + "\n";
    }
    for (const auto& [path, bytes] : got)
        if (!want.count(path)) text += "  unexpected " + path + "\n";
    return text;
}

// What the computers did to the files the difference names.
std::string historyOf(const std::string& difference,
                      const std::vector<std::unique_ptr<Computer>>& computers) {
    std::string text;
    for (const auto& computer : computers) {
        std::vector<std::string> paths;
        const std::string folder = computer->name + "/";
        for (std::size_t at = 0; (at = difference.find(folder, at)) != std::string::npos;) {
            at += folder.size();
            const auto end = difference.find_first_of(" \n", at);
            paths.push_back(difference.substr(at, end - at));
        }
        for (const auto& line : computer->journal) {
            for (const auto& path : paths) {
                const auto word = " " + path;
                if (line.find(word + " ") != std::string::npos ||
                    (line.size() >= word.size() &&
                     line.compare(line.size() - word.size(), word.size(), word) == 0)) {
                    text += "  " + computer->name + " " + line + "\n";
                    break;
                }
            }
        }
    }
    return text;
}

// What the computer's drive logged of the nodes that held the names the history gives: the lines
// naming them give the node ids, then every line of those nodes.
std::string trailOf(const Computer& computer, const std::string& history) {
    std::set<std::string> names;
    for (std::size_t at = 0; (at = history.find(".bin", at)) != std::string::npos; at += 4) {
        const auto start = history.find_last_of(" /", at) + 1;
        names.insert(history.substr(start, at + 4 - start));
    }
    std::vector<std::string> lines;
    {
        std::istringstream in(computer.log());
        for (std::string line; std::getline(in, line);) lines.push_back(line + " ");
    }
    std::set<std::string> nodes;
    for (const auto& line : lines) {
        const auto node = line.find(" node ");
        if (node == std::string::npos) continue;
        for (const auto& name : names) {
            if (line.find(" " + name + " ") == std::string::npos) continue;
            const auto id = line.substr(node + 1, line.find_first_not_of("0123456789", node + 6) - node - 1);
            nodes.insert(id + " ");
            nodes.insert(id + "'");
        }
    }
    std::string text;
    for (const auto& line : lines) {
        for (const auto& node : nodes) {
            if (line.find(node) != std::string::npos) {
                text += "  " + computer.name + " log: " + line + "\n";
                break;
            }
        }
    }
    return text;
}

// The history's lines of what this computer did.
std::string ownLines(const std::string& history, const Computer& computer) {
    std::string own;
    std::istringstream lines(history);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  " + computer.name + " ", 0) == 0) own += line + "\n";
    return own;
}

// The trail of each computer's own files in the history.
std::string trailsOf(const std::string& history, const std::vector<std::unique_ptr<Computer>>& computers) {
    std::string text;
    for (const auto& computer : computers) {
        const auto own = ownLines(history, *computer);
        if (!own.empty()) text += trailOf(*computer, own);
    }
    return text;
}

std::string withoutDebugLines(const std::string& log) {
    std::string text;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("] debug: ") == std::string::npos) text += line + "\n";
    return text;
}

// One random operation of a computer on its own folder of the drive; the error, or empty.
std::string randomOperation(Computer& computer, std::mt19937_64& random, int serial) {
    const fs::path top = computer.mountPoint() / computer.name;
    auto& files = computer.files;
    auto pick = [&]() -> std::string {
        auto it = files.begin();
        std::advance(it, static_cast<long>(random() % files.size()));
        return it->first;
    };
    auto freshName = [&] {
        // Now and then in the folder below.
        return std::string(random() % 3 == 0 ? "below/" : "") + "f" + std::to_string(serial) + ".bin";
    };
    const int roll = static_cast<int>(random() % 10);
    if (files.empty() || roll < 4) {
        // Copy in: mostly small files, some of several pieces.
        const std::size_t size =
            random() % 6 == 0 ? (5u << 20) + random() % (6u << 20) : 1 + random() % (300u << 10);
        auto name = freshName();
        auto bytes = randomBytes(random, size);
        if (auto error = writeAt(top / name, bytes, 0, O_TRUNC | O_EXCL); !error.empty()) return error;
        computer.journal.push_back(std::to_string(serial) + ": copied in " + name + " (" +
                                   std::to_string(size) + " bytes)");
        files[name] = std::move(bytes);
    } else if (roll < 7) {
        // Edit: the file reads back as the test left it, then some bytes change (it may grow).
        auto name = pick();
        auto& bytes = files[name];
        if (bytes.size() <= (1u << 20)) {
            int error = 0;
            auto held = readAll(top / name, &error);
            if (error != 0) return "read " + name + " before an edit: " + std::strerror(error);
            if (held != bytes)
                return "before an edit " + name + " holds " + std::to_string(held.size()) +
                       " bytes, not the " + std::to_string(bytes.size()) + " written";
        }
        const std::size_t offset = random() % bytes.size();
        auto patch = randomBytes(random, 1 + random() % (64u << 10));
        if (auto error = writeAt(top / name, patch, static_cast<off_t>(offset), 0); !error.empty())
            return error;
        if (bytes.size() < offset + patch.size()) bytes.resize(offset + patch.size());
        bytes.replace(offset, patch.size(), patch);
        computer.journal.push_back(std::to_string(serial) + ": edited " + name + " at " +
                                   std::to_string(offset) + " (now " + std::to_string(bytes.size()) +
                                   " bytes)");
    } else if (roll < 9) {
        auto from = pick();
        auto to = freshName();
        std::error_code ec;
        fs::rename(top / from, top / to, ec);
        if (ec) return "rename " + from + " to " + to + ": " + ec.message();
        auto node = files.extract(from);
        node.key() = to;
        files.insert(std::move(node));
        computer.journal.push_back(std::to_string(serial) + ": renamed " + from + " to " + to);
    } else {
        auto name = pick();
        std::error_code ec;
        if (!fs::remove(top / name, ec)) return "delete " + name + ": " + (ec ? ec.message() : "not there");
        files.erase(name);
        computer.journal.push_back(std::to_string(serial) + ": deleted " + name);
    }
    return {};
}

class DriveFleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!zarvo::filesystem::fuseUsable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
        if (zarvo::testing::testPostgres().empty())
            GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset; scripts/test "
                            "starts one)";
        if (auto missing = zarvo::testing::PrivateKeyring::unusable()) GTEST_SKIP() << *missing;
        store = std::make_unique<zarvo::testing::S3TestStore>();
        if (!store->available()) GTEST_SKIP() << store->why();
        folder = fs::temp_directory_path() / ("drive-fleet-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        // Drives first (they hold sessions on the instances), keyrings in the order they were made.
        while (!computers.empty()) computers.pop_back();
        second.reset();
        first.reset();
        store.reset();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    std::unique_ptr<zarvo::testing::S3TestStore> store;
    std::unique_ptr<zarvo::testing::DevServiceProcess> first, second;
    std::vector<std::unique_ptr<Computer>> computers;
    fs::path folder;
};

TEST_F(DriveFleetTest, EveryComputerEndsWithWhatTheServiceHoldsAfterAnInstanceIsKilledMidUpload) {
    const auto seed = static_cast<std::uint64_t>(environmentNumber(
        "ZARVO_FLEET_SEED", std::chrono::system_clock::now().time_since_epoch().count() % 1000000));
    const auto seconds = environmentNumber("ZARVO_FLEET_SECONDS", 20);
    std::printf("drive fleet: seed %llu (ZARVO_FLEET_SEED), %lld s of work (ZARVO_FLEET_SECONDS)\n",
                static_cast<unsigned long long>(seed), static_cast<long long>(seconds));
    std::fflush(stdout);
    SCOPED_TRACE("ZARVO_FLEET_SEED=" + std::to_string(seed));

    zarvo::testing::DevServiceOptions options;
    options.backend = zarvo::testing::RecordsBackend::postgres;
    options.testFaults = true;
    options.email = "first@example.com";
    options.extraArgs = store->serviceArgs();
    first = std::make_unique<zarvo::testing::DevServiceProcess>(options);
    second = zarvo::testing::DevServiceProcess::peerOf(*first);
    const std::string otherEmail = "second@example.com";
    first->addAccount(otherEmail, first->password());
    std::map<std::string, std::string> tokenOf;  // a session per account for the test's own look

    // Each account has a computer on either instance; the first instance is the one killed.
    struct Plan {
        const char* name;
        std::string email;
        zarvo::testing::DevServiceProcess* instance;
    };
    const std::vector<Plan> plans = {{"Computer A1", first->email(), first.get()},
                                     {"Computer A2", first->email(), second.get()},
                                     {"Computer B1", otherEmail, first.get()},
                                     {"Computer B2", otherEmail, second.get()}};
    for (const auto& plan : plans) {
        auto computer = std::make_unique<Computer>(plan.name, folder / plan.name, plan.email);
        computer->keepToken(plan.instance->signIn(plan.email, first->password()));
        ASSERT_TRUE(computer->start(plan.instance->apiBaseUrl())) << plan.name << ":\n" << computer->log();
        fs::create_directories(computer->mountPoint() / plan.name / "below");
        computers.push_back(std::move(computer));
        if (!tokenOf.count(plan.email)) tokenOf[plan.email] = first->signIn(plan.email, first->password());
    }
    auto drivesOn = [&](const zarvo::testing::DevServiceProcess* instance) {
        std::vector<Computer*> on;
        for (std::size_t i = 0; i < plans.size(); ++i)
            if (plans[i].instance == instance) on.push_back(computers[i].get());
        return on;
    };

    // Every computer works at once; each has a random sequence of its own from the seed.
    std::atomic<bool> stopWork{false};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < computers.size(); ++i) {
        workers.emplace_back([&, i] {
            auto& computer = *computers[i];
            std::mt19937_64 random(seed * 31 + i);
            for (int serial = 0; !stopWork; ++serial) {
                computer.failure = randomOperation(computer, random, serial);
                if (!computer.failure.empty()) return;
                ++computer.operations;
            }
        });
    }
    auto stopWorkers = [&] {
        stopWork = true;
        for (auto& worker : workers)
            if (worker.joinable()) worker.join();
    };
    // A failed assertion below leaves the test early: the computers stop working first.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } joinWorkers{stopWorkers};

    // The kill: while a file of several pieces is on its way to the first instance (its multipart
    // upload begun in the bucket), that instance goes; it comes back once its drives have worked on
    // without it.
    const auto started = Clock::now();
    const auto end = started + std::chrono::seconds(seconds);
    const int kills = static_cast<int>(std::max<std::int64_t>(1, seconds / 60));
    std::mt19937_64 bigRandom(seed);
    Files killFiles;  // account A's files written for the kills, by their path
    for (int kill = 0; kill < kills; ++kill) {
        std::this_thread::sleep_until(started + (end - started) * (2 * kill + 1) / (2 * kills + 1));
        auto& carrier = *drivesOn(first.get()).front();
        const std::string name = "Kill " + std::to_string(kill) + ".bin";
        auto bytes = randomBytes(bigRandom, (16u << 20) + 4321);
        const auto multipartBefore = store->multipartUploads().size();
        auto error = writeAt(carrier.mountPoint() / name, bytes, 0, O_TRUNC);
        ASSERT_EQ(error, "");
        killFiles[name] = std::move(bytes);
        const bool uploading = eventually(
            [&] {
                return store->multipartUploads().size() > multipartBefore || carrier.status().currentSent > 0;
            },
            60s);
        first->kill(SIGKILL);
        // A drive still holding back after earlier kills (its retries wait up to minutes) is no fault.
        if (!uploading)
            std::printf("drive fleet: kill %d came before %s began to go up\n", kill, name.c_str());
        // Back once its drives have noticed (or worked on regardless), well within the minute a
        // drive's read waits for its service.
        std::map<Computer*, int> before;
        for (auto* c : drivesOn(first.get())) before[c] = c->operations;
        eventually(
            [&] {
                for (auto& [c, count] : before)
                    if (c->operations < count + 5 && !c->status().offline && c->failure.empty()) return false;
                return true;
            },
            20s);
        first->restart();
    }
    std::this_thread::sleep_until(end);
    stopWorkers();
    for (auto& computer : computers) {
        if (computer->failure.empty()) continue;
        // "rename f1.bin to below/f2.bin: ..." or "delete f1.bin: ...": what the computer did to
        // that file, and what its drive did to the node that held it.
        auto name = computer->failure.substr(computer->failure.find(' ') + 1);
        name = name.substr(0, name.find_first_of(" :"));
        const auto history = historyOf("  missing " + computer->name + "/" + name + "\n", computers);
        ADD_FAILURE() << computer->name << ": " << computer->failure << "\n"
                      << history << trailOf(*computer, ownLines(history, *computer) + " " + name + " ");
    }
    ASSERT_FALSE(HasFailure());

    // What each account must hold: its computers' folders, and the kill files in account A's top folder.
    std::map<std::string, Files> expected;
    for (auto& computer : computers) {
        for (const auto& [path, bytes] : computer->files)
            expected[computer->email][computer->name + "/" + path] = bytes;
    }
    for (const auto& [path, bytes] : killFiles) expected[first->email()][path] = bytes;

    // Every drive has sent all it holds, and sees its account's files from the other computer too.
    for (auto& computer : computers) {
        const auto want = sizesOf(expected[computer->email]);
        Files seen;
        const bool settled = eventually(
            [&] {
                auto status = computer->status();
                seen = filesUnder(computer->mountPoint(), false);
                return status.pendingUploads == 0 && status.pendingChanges == 0 && seen == want;
            },
            std::chrono::seconds(120 + seconds));
        const auto wrong = difference(want, seen);
        const auto history = historyOf(wrong, computers);
        EXPECT_TRUE(settled) << computer->name << " did not settle:\n"
                             << wrong << history << trailsOf(history, computers)
                             << computer->status().encode() << "\n"
                             << withoutDebugLines(computer->log());
    }
    for (const auto& [email, files] : expected) {
        const auto listed = serviceSizes(second->apiBaseUrl(), tokenOf[email]);
        const auto wrong = difference(sizesOf(files), listed);
        const auto history = historyOf(wrong, computers);
        EXPECT_TRUE(listed == sizesOf(files)) << email << " on the service:\n"
                                              << wrong << history << trailsOf(history, computers);
    }

    // Read back from the store: every drive again with an empty cache.
    for (auto& computer : computers) {
        ASSERT_EQ(computer->stop(SIGTERM), 0) << computer->name << ":\n" << computer->log();
        fs::remove_all(computer->container() / "Drive" / "Cache");
    }
    for (std::size_t i = 0; i < computers.size(); ++i) {
        auto& computer = *computers[i];
        ASSERT_TRUE(computer.start(plans[i].instance->apiBaseUrl())) << computer.name << ":\n"
                                                                     << computer.log();
        const auto held = filesUnder(computer.mountPoint(), true);
        const auto wrong = difference(expected[computer.email], held);
        EXPECT_TRUE(held == expected[computer.email])
            << computer.name << " after a start with an empty cache:\n"
            << wrong << historyOf(wrong, computers);
        EXPECT_EQ(computer.stop(SIGTERM), 0) << computer.name << ":\n" << computer.log();
    }

    // The upkeep, once every reservation has expired, leaves nothing but what the records refer to
    // (and replaced contents kept until their last link expires).
    first->advanceClock(std::int64_t(2) * 86400 * 1000);
    ASSERT_EQ(first->request("POST", "/__test/sweep").status, 200);
    EXPECT_EQ(store->multipartUploads().size(), 0u) << "multipart uploads left after the upkeep";
    EXPECT_EQ(store->list("uploads"), std::vector<std::string>{}) << "single uploads left after the upkeep";
    EXPECT_EQ(first->recordsColumn("SELECT blob_key FROM uploads"), std::vector<std::string>{});
    std::set<std::string> referred, retired, stored;
    for (auto& key : first->recordsColumn("SELECT blob_key FROM items WHERE blob_key IS NOT NULL"))
        referred.insert(key);
    for (auto& marker : store->list("retired"))
        if (auto dash = marker.find('-'); dash != std::string::npos) retired.insert(marker.substr(dash + 1));
    for (auto& key : store->list("blobs")) {
        stored.insert(key);
        EXPECT_TRUE(referred.count(key) || retired.count(key)) << "an object no record refers to: " << key;
    }
    for (const auto& key : referred)
        EXPECT_TRUE(stored.count(key)) << "a record's contents are missing: " << key;
}

}  // namespace

// tandry-dev-service: the local service that the drive talks to in development
// and in the integration tests. See DevService/README.md.

#include "DevService/DevService.hpp"
#include "Platform/Log/Log.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed as it stands by --help. The defaults and limits in it are plain text, not taken from
// ServiceOptions or from parse, so a changed option, default or range has to be changed here as
// well.
constexpr const char* kUsage = R"(Usage:
  tandry-dev-service [--settings FILE] [--port PORT] [--listen ADDR] [--data DIR] [options]
  tandry-dev-service [--settings FILE] [--data DIR] --add-account EMAIL --password PASSWORD [--quota BYTES]
  tandry-dev-service [--settings FILE] --check

Serves the API, the storage URLs and the sign-in pages on one port. The first
line on standard output is "listening on http://ADDR:PORT". GET /health answers
200 {"status": "ok"} while the records answer, 503 otherwise.

Without settings it keeps its records in SQLite and the contents in a folder,
both in the data folder, and listens on loopback: a developer's local service.

Options:
  --settings FILE       read the settings file (below); options given here
                        take the place of its values
  --check               check that the records are reachable and writable
                        (bringing their tables up to date) and that contents
                        can be stored, print what was checked, and exit (0 when
                        all works, 1 otherwise)
  --port PORT           port to listen on (default 8787; 0 picks a free port)
  --listen ADDR         address to listen on (default 127.0.0.1, loopback only)
  --data DIR            data folder (default $XDG_DATA_HOME/tandry-dev-service,
                        else ~/.local/share/tandry-dev-service)
  --add-account EMAIL   create the account, or set its password, and exit
  --password PASSWORD   the password for --add-account (8 characters or more);
                        "-" reads it from the first line of standard input
  --quota BYTES         with --add-account: the account's storage quota
  --part-size BYTES     piece size of multipart uploads (default 8388608);
                        contents up to this size go up in one PUT
  --max-file-size BYTES largest file accepted (default 53687091200)
  --upload-ttl SECONDS  time an upload may stay uncommitted (default 86400)
  --threads N           workers that handle requests (default 64); connections
                        wait without one until their request head is in
  --storage-settings FILE
                        where contents live, as JSON: {"kind": "folder"} (the
                        default: the data folder) or {"kind": "s3", "s3": {...}}
                        (see DevService/README.md)
  --test-faults         enable the /__test control endpoints (fault injection,
                        clock) for tests; never use it for real data
  --verbose             log every request to standard error
  --help                show this text and exit

Settings file (JSON; every section and value is optional):
  {
    "listen":     {"address": "0.0.0.0", "port": 8787},
    "public_url": "https://drive.example.com",
    "data":       "/var/lib/tandry",
    "database":   {"engine": "postgres",
                   "conninfo": "host=db.internal port=5432 dbname=tandry user=tandry",
                   "password_file": "/etc/tandry/db-password",
                   "connections": 16},
    "storage":    {"folder": "/srv/tandry/storage"},
    "limits":     {"threads": 64, "part_size": 8388608,
                   "max_file_size": 53687091200, "upload_ttl_seconds": 86400,
                   "link_lifetime_seconds": 3600, "trash_days": 30},
    "tls":        {"behind_proxy": true},
    "signing_key_file": "/etc/tandry/signing.key"
  }

  listen        where the service listens for plain HTTP.
  tls           the service does not end TLS itself: put a proxy that ends
                TLS in front of it (listening on loopback or a private
                network), set "behind_proxy": true and public_url to the
                proxy's https:// address. Certificate and key files are
                refused rather than ignored.
  public_url    the address clients reach the service at; the storage links it
                hands out start with it (default: the listening address).
  data          the data folder (as --data).
  database      "engine": "sqlite" (default; "file", default service.db in the
                data folder) or "postgres" (PostgreSQL 15 or later; "conninfo"
                is a libpq connection string without the password). The
                password comes from "password_file" (its first line) or
                "password_env" (an environment variable's name), never from
                the settings or the command line. "connections": how many
                one process keeps (default 16). The tables are made or brought
                up to date at start; a database a newer program made is refused.
  storage       where contents go: "folder" (default storage/ in the data
                folder), or "kind": "s3" with an "s3" object: {"endpoint":
                "https://s3.example.org", "region": "...", "bucket": "tandry",
                "prefix": "", "accessKey": "...", "secretKeyFile": "/path" or
                "secretKeyEnv": "NAME", "urlLifetimeSeconds": 3600}; clients
                then send and fetch contents at the store with presigned
                requests (pieces of at least 5 MiB).
  limits        as the options above; link_lifetime_seconds is how long a
                storage link stays valid, trash_days how long deleted items
                are kept.
  signing_key_file, signing_key_env
                the secret (32 bytes or more) that signs storage links. Give
                every instance that shares one database the same one (or the
                same data folder, where the default signing.key is made).

Several instances may serve one PostgreSQL database together behind one
address: sessions, sign-in codes, uploads, change feeds, device requests, share
links and password lockouts all live in the database. They need the same
signing secret and the same contents storage.
)";

// What one command line asks for. `options` collects the settings file's values with the flags
// laid over them; the other fields steer main. The optionals tell a flag that was not given from
// one given with a zero or empty value, so --quota 0 still counts as a quota.
struct Arguments {
    zarvo::devservice::ServiceOptions options;
    bool check = false;
    std::optional<std::string> addAccount;
    std::optional<std::string> password;
    std::optional<std::int64_t> quota;
    bool verbose = false;
};

// Turns the whole of `value` into a number from min to max, both included, or throws
// invalid_argument naming the flag. `used` is the count of characters stoll consumed: "80x" gives
// 80 with 2 of 3 characters used, and is refused.
std::int64_t parseNumber(const std::string& flag, const std::string& value, std::int64_t min,
                         std::int64_t max) {
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(value, &used);
    } catch (...) {
        // stoll throws when there is no number and when it overflows. With `used` at 0 the size
        // test below fails for such text; an empty value would pass it (0 equals 0), hence the
        // separate empty() test.
        used = 0;
    }
    if (used != value.size() || value.empty() || n < min || n > max) {
        throw std::invalid_argument(flag + " needs a number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    }
    return n;
}

// Walks the arguments twice: once to find the settings file, once to apply the flags in order, so
// --port 1 --port 2 ends with 2. Rules that tie flags together wait until after the second walk,
// when their order no longer matters. Errors leave as exceptions; --help ends the process from in
// here.
Arguments parse(int argc, char** argv) {
    Arguments a;
    std::vector<std::string> args(argv + 1, argv + argc);
    // The settings first, whatever their place, so that options given beside them win.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Looking stops here so that a settings file named after --help is not read, and an
        // unreadable one cannot keep the help text from showing.
        if (args[i] == "--help" || args[i] == "-h") break;
        if (args[i] != "--settings") continue;
        if (i + 1 >= args.size()) throw std::invalid_argument("--settings needs a value");
        zarvo::devservice::applySettings(zarvo::devservice::readSettings(args[i + 1]), a.options);
        break;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Takes the argument after the flag and moves i past it, so that the loop does not read it
        // as a flag. Whatever follows is taken, even text that begins with dashes, which is how
        // the "-" of --password gets through. `flag` is bound to its own element and still names
        // the flag after i has moved.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
            return args[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (flag == "--settings") {
            // Called for its step of i: without it the file name would be refused as an unknown
            // option.
            value();  // read above
        } else if (flag == "--check") {
            a.check = true;
        } else if (flag == "--port") {
            a.options.port = static_cast<int>(parseNumber(flag, value(), 0, 65535));
        } else if (flag == "--listen") {
            a.options.listenAddress = value();
        } else if (flag == "--data") {
            a.options.dataDir = value();
        } else if (flag == "--add-account") {
            a.addAccount = value();
        } else if (flag == "--password") {
            a.password = value();
        } else if (flag == "--quota") {
            a.quota = parseNumber(flag, value(), 0, INT64_MAX);
        } else if (flag == "--part-size") {
            // From 1 KiB to 5 GiB (5 << 30 is 5368709120). The cast comes before the shift because
            // the result does not fit a 32-bit int. The higher minimum for S3 is tested after the
            // loop, since the store may be named by a later flag.
            a.options.partSize = parseNumber(flag, value(), 1024, std::int64_t(5) << 30);
        } else if (flag == "--max-file-size") {
            a.options.maxFileSize = parseNumber(flag, value(), 0, std::int64_t(5) << 40);
        } else if (flag == "--upload-ttl") {
            // The upper bound is 365 days, 31536000 seconds.
            a.options.uploadTtlSeconds = parseNumber(flag, value(), 1, std::int64_t(365) * 86400);
        } else if (flag == "--threads") {
            a.options.threads = static_cast<int>(parseNumber(flag, value(), 4, 1024));
        } else if (flag == "--storage-settings") {
            auto storage = zarvo::devservice::loadStorageSettings(value());
            if (storage.kind == "s3") a.options.s3 = storage.s3;
        } else if (flag == "--test-faults") {
            a.options.testFaults = true;
        } else if (flag == "--verbose") {
            a.verbose = true;
        } else {
            throw std::invalid_argument("unknown option " + flag + " (see --help)");
        }
    }
    if (a.password && !a.addAccount) throw std::invalid_argument("--password goes with --add-account");
    if (a.quota && !a.addAccount) throw std::invalid_argument("--quota goes with --add-account");
    // main dereferences the password whenever addAccount is set; this test is what guarantees that
    // it is there.
    if (a.addAccount && !a.password) throw std::invalid_argument("--add-account needs --password");
    if (a.password && *a.password == "-") {
        // Kept off the command line, where other users of the machine could read it.
        std::string line;
        if (!std::getline(std::cin, line)) throw std::invalid_argument("no password on standard input");
        // getline drops the newline but keeps the '\r' of a line that ends in CRLF, which would
        // otherwise become part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        a.password = line;
    }
    // S3 takes parts of 5 MiB at least (all but the last).
    if (a.options.s3 && a.options.partSize < (std::int64_t(5) << 20))
        throw std::invalid_argument("with an S3 store --part-size must be 5242880 or more");
    // Filled in last, so the default is worked out only when neither the settings nor --data named
    // a folder.
    if (a.options.dataDir.empty()) a.options.dataDir = zarvo::devservice::defaultDataDir();
    return a;
}

}  // namespace

// Does one of three jobs: check, add an account, or serve. --check is tested first and wins when
// --add-account is given too. Exit status 2 stands for arguments or settings that parse refused, 1
// for a job that failed, 0 for one that worked, so scripts can tell them apart.
int main(int argc, char** argv) {
    // The data folder holds password hashes and key records: readable by its owner only.
    ::umask(077);
    Arguments args;
    try {
        args = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tandry-dev-service: " << e.what() << "\n";
        return 2;
    }

    if (args.check) {
        auto result = zarvo::devservice::checkService(args.options);
        // The lines are printed whether the check passed or not; the exit status carries the
        // verdict.
        for (const auto& line : result.lines) std::cout << line << "\n";
        return result.ok ? 0 : 1;
    }

    if (args.addAccount) {
        try {
            // A quota that was not given is handed on as absent, not as 0.
            zarvo::devservice::addAccount(args.options, {*args.addAccount, *args.password, args.quota});
            std::cout << "account ready\n";
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "tandry-dev-service: " << e.what() << "\n";
            return 1;
        }
    }

    // Waiting connections cost a descriptor each: allow as many as the system lets us.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. The result is
        // not looked at: if the call fails, the service runs with the limit it had.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Signals are taken by one thread so that a stop request shuts down cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the service is built and any thread is started here, because a new thread
    // inherits the mask of the one that creates it. A thread with these signals unblocked could
    // receive one, and the default action would end the process at once. Blocked, a signal that
    // arrives early stays pending until the waiter below calls sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed raises SIGPIPE, which by default ends the
    // process. Ignored, the write fails with EPIPE instead and costs just that connection.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Done before the service is built and the waiter starts, since setenv must not run while
        // another thread reads the environment. The 1 replaces a level that is already set.
        if (args.verbose) setenv("ZARVO_LOG_LEVEL", "debug", 1);
        zarvo::devservice::DevService service(args.options);
        // Kept apart from run() so that the line below is printed after binding succeeded: a
        // program that waits for that line can connect, and if bind throws, it is not printed.
        service.bind();
        // Flushed at once, because standard output is buffered in blocks when it goes to a pipe,
        // and a test reading the address from it would wait.
        std::cout << "listening on " << service.url() << std::endl;
        std::fflush(stdout);
        // stop() is called from an ordinary thread rather than a signal handler, so it is not
        // limited to async-signal-safe functions.
        std::thread waiter([&service, signals] {
            int sig = 0;
            sigwait(&signals, &sig);
            service.stop();
        });
        // Detached because sigwait may never return: if run() throws without a signal, a join
        // would hang, and destroying a thread that is still joinable calls std::terminate.
        waiter.detach();
        service.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tandry-dev-service: " << e.what() << "\n";
        return 1;
    }
}

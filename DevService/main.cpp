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

constexpr const char* kUsage = R"(Usage:
  tandry-dev-service [--port PORT] [--listen ADDR] [--data DIR] [options]
  tandry-dev-service [--data DIR] --add-account EMAIL --password PASSWORD [--quota BYTES]

Serves the API, the storage URLs and the sign-in pages on one port. The first
line on standard output is "listening on http://ADDR:PORT".

Options:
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
)";

struct Arguments {
    zarvo::devservice::ServiceOptions options;
    std::optional<std::string> addAccount;
    std::optional<std::string> password;
    std::optional<std::int64_t> quota;
    bool verbose = false;
};

std::int64_t parseNumber(const std::string& flag, const std::string& value, std::int64_t min,
                         std::int64_t max) {
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(value, &used);
    } catch (...) {
        used = 0;
    }
    if (used != value.size() || value.empty() || n < min || n > max) {
        throw std::invalid_argument(flag + " needs a number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    }
    return n;
}

Arguments parse(int argc, char** argv) {
    Arguments a;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
            return args[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            std::exit(0);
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
            a.options.partSize = parseNumber(flag, value(), 1024, std::int64_t(5) << 30);
        } else if (flag == "--max-file-size") {
            a.options.maxFileSize = parseNumber(flag, value(), 0, std::int64_t(5) << 40);
        } else if (flag == "--upload-ttl") {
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
    if (a.addAccount && !a.password) throw std::invalid_argument("--add-account needs --password");
    if (a.password && *a.password == "-") {
        // Kept off the command line, where other users of the machine could read it.
        std::string line;
        if (!std::getline(std::cin, line)) throw std::invalid_argument("no password on standard input");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        a.password = line;
    }
    // S3 takes parts of 5 MiB at least (all but the last).
    if (a.options.s3 && a.options.partSize < (std::int64_t(5) << 20))
        throw std::invalid_argument("with an S3 store --part-size must be 5242880 or more");
    if (a.options.dataDir.empty()) a.options.dataDir = zarvo::devservice::defaultDataDir();
    return a;
}

}  // namespace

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

    if (args.addAccount) {
        try {
            zarvo::devservice::addAccount(args.options.dataDir,
                                          {*args.addAccount, *args.password, args.quota});
            std::cout << "account ready\n";
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "tandry-dev-service: " << e.what() << "\n";
            return 1;
        }
    }

    // Waiting connections cost a descriptor each: allow as many as the system lets us.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Signals are taken by one thread so that a stop request shuts down cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        if (args.verbose) setenv("ZARVO_LOG_LEVEL", "debug", 1);
        zarvo::devservice::DevService service(args.options);
        service.bind();
        std::cout << "listening on " << service.url() << std::endl;
        std::fflush(stdout);
        std::thread waiter([&service, signals] {
            int sig = 0;
            sigwait(&signals, &sig);
            service.stop();
        });
        waiter.detach();
        service.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tandry-dev-service: " << e.what() << "\n";
        return 1;
    }
}

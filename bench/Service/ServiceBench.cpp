// The service on its two record engines: 1,000 files of 4 KiB committed (reserve, send, commit)
// by 8 clients at once, on SQLite and on PostgreSQL (the aim: PostgreSQL within 1.5x of SQLite);
// then metadata requests per second on one instance and, on PostgreSQL, on two sharing one
// database. Prints figures; not a test. PostgreSQL needs ZARVO_TEST_POSTGRES (service-bench.sh
// starts a throwaway cluster for it).
//
//   bench_Service [FILES] [CLIENTS]

#include "DevServiceProcess.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zarvo::testing::DevServiceOptions;
using zarvo::testing::DevServiceProcess;
using zarvo::testing::RecordsBackend;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// Runs the same load against a service started anew for each record engine and prints one table
// row per engine. main signs in once per engine and passes the token to commitFiles and then
// metadataRate; both spread their work with onThreads, where each worker opens its own Client.
// Failures travel as exceptions: a worker's is printed on its thread and raised again as one error
// after all have been joined.
double since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// One client's connection, kept alive across its requests.
struct Client {
    httplib::Client http;
    std::string token;
    Client(int port, std::string t) : http("127.0.0.1", port), token(std::move(t)) {
        // Without this each request would open a new connection, and the figures would include
        // that cost.
        http.set_keep_alive(true);
        http.set_read_timeout(60);
    }
    // Sends any method other than GET as a POST with a JSON body; for GET the body is ignored. No
    // answer, or a status of 300 or above, throws, so callers can use the result unchecked.
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        httplib::Headers headers = {{"X-Tandry-Client", "private-files-1"},
                                    {"Authorization", "Bearer " + token}};
        auto res = method == "GET" ? http.Get(path, headers)
                                   : http.Post(path, headers, body.dump(), "application/json");
        if (!res || res->status >= 300)
            throw std::runtime_error(
                fmt::format("{} {} failed: {}", method, path, res ? res->body : "no answer"));
        return Json::parse(res->body);
    }
};

void putBlob(const std::string& url, const std::string& bytes) {
    auto slash = url.find('/', url.find("://") + 3);
    httplib::Client http(url.substr(0, slash));
    auto res = http.Put(url.substr(slash), bytes, "application/octet-stream");
    if (!res || res->status != 200) throw std::runtime_error("storage PUT failed");
}

// Calls work(t) for t from 0 to count - 1, each on its own thread. All threads share one work
// object, so whatever it captures must bear concurrent use.
template <typename Work>
void onThreads(int count, Work work) {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            // An exception escaping a std::thread would terminate the process. One client's
            // failure doesn't stop the others.
            try {
                work(t);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "client %d: %s\n", t, e.what());
                failed = true;
            }
        });
    }
    // Joining before the throw is required: destroying a joinable thread terminates the program,
    // and the threads refer to locals here.
    for (auto& th : threads) th.join();
    if (failed) throw std::runtime_error("a client failed");
}

double commitFiles(DevServiceProcess& service, const std::string& token, int files, int clients) {
    const std::string bytes(4096, 'x');
    // The shared folder is made before the clock starts, so it isn't part of the measured time.
    Client folderMaker(service.port(), token);
    std::string folder = folderMaker.call(
        "POST", "/items", {{"parentId", "root"}, {"kind", "folder"}, {"name", "bench"}})["item"]["id"];
    auto start = Steady::now();
    onThreads(clients, [&](int t) {
        Client c(service.port(), token);
        // Clients take files in strides, with no shared counter: for 10 files and 4 clients,
        // client 1 makes files 1, 5 and 9. No index is taken twice, so the names don't clash.
        for (int i = t; i < files; i += clients) {
            // The order is fixed: the reservation supplies the URL to send the bytes to and the
            // blobKey that the commit names.
            auto reserved = c.call("POST", "/uploads", {{"size", bytes.size()}});
            putBlob(reserved["url"], bytes);
            c.call("POST", "/items",
                   {{"parentId", folder},
                    {"kind", "file"},
                    {"name", fmt::format("f{}.bin", i)},
                    {"blobKey", reserved["blobKey"]}});
        }
    });
    return since(start);
}

double metadataRate(const std::vector<DevServiceProcess*>& instances, const std::string& token, int clients) {
    constexpr int kPerClient = 400;
    auto start = Steady::now();
    onThreads(clients, [&](int t) {
        // Deals clients out in turn: 8 clients on two instances make four each, on one instance
        // all eight.
        Client c(instances[std::size_t(t) % instances.size()]->port(), token);
        for (int i = 0; i < kPerClient; ++i) {
            if (i % 2 == 0)
                c.call("GET", "/me");
            else
                c.call("GET", "/changes?since=0&limit=50");
        }
    });
    // Covers the time until the slowest client finishes. 8 clients make 3200 requests; in 2 s that
    // is 1600 per second.
    return clients * kPerClient / since(start);
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    // atoi gives 0 for text that isn't a number, so that is turned down here as well.
    if (files <= 0 || clients <= 0) {
        std::fprintf(stderr, "usage: bench_Service [FILES] [CLIENTS]\n");
        return 2;
    }
    bool postgres = !zarvo::testing::testPostgres().empty();
    fmt::print("{} files of 4 KiB, {} clients\n", files, clients);
    fmt::print("{:<12} {:>14} {:>10} {:>18} {:>18}\n", "records", "commit (s)", "files/s", "metadata/s (1)",
               "metadata/s (2)");
    double sqliteSeconds = 0;
    // SQLite must come first, as its time is the divisor of the ratio printed after the PostgreSQL
    // row.
    for (auto backend : {RecordsBackend::sqlite, RecordsBackend::postgres}) {
        bool pg = backend == RecordsBackend::postgres;
        if (pg && !postgres) {
            fmt::print("{:<12} skipped: set ZARVO_TEST_POSTGRES (bench/Service/service-bench.sh does)\n",
                       "postgres");
            break;
        }
        DevServiceOptions options;
        options.backend = backend;
        DevServiceProcess a(options);
        std::string token = a.signIn();
        double seconds = commitFiles(a, token, files, clients);
        double one = metadataRate({&a}, token, clients);
        // A string, so that the SQLite row can show a dash where there is no second instance.
        std::string two = "-";
        if (pg) {
            // The peer lives only for this measurement; the commit and single-instance figures
            // were taken before it started.
            auto b = DevServiceProcess::peerOf(a);
            two = fmt::format("{:.0f}", metadataRate({&a, b.get()}, token, clients));
        }
        fmt::print("{:<12} {:>14.2f} {:>10.0f} {:>18.0f} {:>18}\n", pg ? "postgres" : "sqlite", seconds,
                   files / seconds, one, two);
        if (!pg)
            sqliteSeconds = seconds;
        else
            fmt::print("postgres / sqlite commit time: {:.2f}x (aim: within 1.5x)\n",
                       seconds / sqliteSeconds);
    }
    return 0;
}

// Sends one request to the helper and prints the reply as JSON; used by the helper's tests to
// call as another user through a program the helper allows.
// Usage: zarvo-test-caller SOCKET REQUEST-JSON. Exit 0 with the reply, 3 with "unreachable",
// "timedOut" or "badMessage".

#include "Platform/Ipc/Ipc.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace zarvo;
    if (argc != 3) {
        std::fprintf(stderr, "usage: zarvo-test-caller SOCKET REQUEST-JSON\n");
        return 64;
    }
    try {
        auto reply = ipc::call(argv[1], json::parse(argv[2]), std::chrono::seconds(120));
        std::printf("%s\n", json::write(reply).c_str());
        return 0;
    } catch (const ipc::IpcError& e) {
        const char* kind = e.kind() == ipc::IpcError::Kind::unreachable ? "unreachable"
                           : e.kind() == ipc::IpcError::Kind::timedOut  ? "timedOut"
                                                                        : "badMessage";
        std::printf("%s\n", kind);
        return 3;
    }
}

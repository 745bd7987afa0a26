#pragma once
// The agent's socket server: callers of another user are turned away before a byte is read
// (SO_PEERCRED); each request is one JSON object answered by one (see AgentServer.cpp).
//
// One thread waits on every connection until its request is whole, so callers that connect and
// send nothing hold no worker; a few workers answer whole requests. Open connections are
// bounded (the one waiting longest for its request makes room for a new one) and each has a
// time to send its request and to take its reply.

#include "ZarvoFinder/FinderSync/FinderSync.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zarvo {

class AgentServer {
  public:
    // Requests answered at once; more wait for a worker.
    static constexpr int maxCallers = 8;
    // Connections open at once.
    static constexpr std::size_t maxConnections = 64;
    // Time from the connection to the whole request, and from the answer to its last byte taken.
    static constexpr std::chrono::seconds requestTime{5};
    static constexpr std::chrono::seconds replyTime{10};

    explicit AgentServer(std::shared_ptr<FinderSync> finder) : finder_(std::move(finder)) {}

    // Serves until idle for `idleLimit` (none: forever).
    void run(int listener, std::optional<std::chrono::seconds> idleLimit);

    // One request's answer; a request that can't be read is answered with {"error": text}.
    nlohmann::json answer(const nlohmann::json& request);

  private:
    nlohmann::json answerRead(const nlohmann::json& request);

    std::shared_ptr<FinderSync> finder_;
};

}  // namespace zarvo

#pragma once
// The agent's socket server: callers of another user are turned away before a byte is read
// (SO_PEERCRED); each request is one JSON object answered by one (see AgentServer.cpp).

#include "ZarvoFinder/FinderSync/FinderSync.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace zarvo {

class AgentServer {
  public:
    // At most this many callers are served at once; more wait in the listen queue.
    static constexpr int maxCallers = 8;

    explicit AgentServer(std::shared_ptr<FinderSync> finder) : finder_(std::move(finder)) {}

    // Serves until idle for `idleLimit` (none: forever).
    void run(int listener, std::optional<std::chrono::seconds> idleLimit);

    // One request's answer.
    nlohmann::json answer(const nlohmann::json& request);

  private:
    void serve(int connection);

    std::shared_ptr<FinderSync> finder_;
    std::atomic<int> serving_{0};
};

}  // namespace zarvo

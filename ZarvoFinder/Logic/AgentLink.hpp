#pragma once
// The file manager's side of the agent's socket: one request and its reply per connection, each a
// JSON object framed by its length (4 bytes, big-endian), as the agent's server speaks it. The
// agent checks who connects (SO_PEERCRED) before it reads a byte.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zarvo::finder {

// The largest reply taken.
inline constexpr std::size_t maxAgentMessage = 256 * 1024;

class AgentError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "ZARVO_FINDER_SOCKET" when set, else "zarvo-finder.sock" in $XDG_RUNTIME_DIR (or
// /run/user/<uid>).
std::filesystem::path agentSocket();

// Connects, sends, waits for the reply, all within the limit. Throws AgentError.
nlohmann::json callAgent(const std::filesystem::path& socket, const nlohmann::json& request,
                         std::chrono::milliseconds limit);

}  // namespace zarvo::finder

#pragma once
// Facts about the running system and process, and the current thread's scheduling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::system {

// The kernel's release text ("6.1.0-18-amd64"); none when the system gives none.
std::optional<std::string> kernelRelease();

// The id of this process.
std::int64_t processID() noexcept;

// Names the calling thread for debuggers and process lists; names past 15 bytes are cut.
void setCurrentThreadName(std::string_view name) noexcept;

// Sets the calling thread's niceness (0 to 19; higher yields more) so background work yields to
// work someone waits for. Best effort: failures (raising priority unprivileged) are ignored.
void lowerCurrentThreadPriority(int niceness) noexcept;

// The machine's name for people: the pretty host name where the system keeps one
// (/etc/machine-info), else the host name; none when neither is known.
std::optional<std::string> hostName();

}  // namespace zarvo::system

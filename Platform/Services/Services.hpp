#pragma once
// The service manager's side of a program it starts on demand: the sockets it opened for us
// (the LISTEN_PID / LISTEN_FDS hand-over) and whether a service manager runs at all.

#include <vector>

namespace zarvo::services {

// The first descriptor handed over.
constexpr int firstListenFd = 3;

// The sockets passed to this process, in order; none when they were meant for another process
// or nothing was passed. The variables are removed so that child processes don't take them,
// and the descriptors are marked close-on-exec.
std::vector<int> listenFds();

// Whether systemd manages this machine (it does not in containers started without it).
bool systemdRuns();

}  // namespace zarvo::services

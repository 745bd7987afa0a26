#pragma once
// The program `zarvofs`: loads the drive as the signed-in user, mounts it (at "/Volumes/Tandry"
// unless ZARVO_MOUNT_POINT or the configuration moves it; an absolute path argument moves it
// too), serves it until unmounted or told to stop (SIGTERM, SIGINT, SIGHUP), then unmounts
// cleanly. A load that can't go on (signed out, no keys) exits non-zero without mounting.
//
//   zarvofs [-u uid] [-g gid] [-o uid=N,gid=N] [mount point]
//   zarvofs --help

#include "FileSystemExtension/ZarvoFileSystem.hpp"

#include <string>
#include <vector>

namespace zarvo {

struct ZarvoFSExtension {
    ZarvoFileSystem fileSystem;

    // Runs the program; returns its exit status.
    int main(const std::vector<std::string>& arguments);
};

}  // namespace zarvo

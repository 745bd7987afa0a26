#pragma once
// The file system "ZarvoFS": reads the mount owner from the mount options and loads the drive:
// reads the session token, asks the service for the account, opens the account keys, builds the
// encrypting remote over the service client and the engine over it, and hands back a ready
// volume. Every step is a line of the start-up trail (drive-startup.txt) under a watchdog that
// ends a load that hangs.

#include "FileSystemExtension/ZarvoVolume.hpp"
#include "Platform/FileSystem/FileSystem.hpp"
#include "Platform/Log/Log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

class ZarvoFileSystem {
  public:
    static constexpr const char* containerUUID = "6F2B1C1E-0B7A-4E53-9A51-0A6E0B17F001";

    ZarvoFileSystem();

    // From the mount options ("-u N", "-g N", "-o uid=N,gid=N", later ones win) to the owner of
    // every item; starts from this process's real ids.
    static ZarvoVolume::Owner mountOwner(const std::vector<std::string>& options);

    struct Loaded {
        std::shared_ptr<ZarvoVolume> volume;  // none when the load stopped
        filesystem::Error error = filesystem::Error::accessDenied;
        std::string message;  // why it stopped, for the user
    };

    // The load sequence. Returns when the volume is ready or the load stopped.
    Loaded load(const std::vector<std::string>& options);

  private:
    log::Logger& log_;
};

}  // namespace zarvo

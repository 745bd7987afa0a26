#pragma once
// One item of the volume as the host holds it: the file list's node id. Made only by the
// volume's item lookup, one object per node id until the kernel forgets it.

#include <cstdint>

namespace zarvo {

class ZarvoFSItem {
  public:
    explicit ZarvoFSItem(std::uint64_t nodeID) : nodeID_(nodeID) {}
    std::uint64_t nodeID() const { return nodeID_; }

  private:
    std::uint64_t nodeID_;
};

}  // namespace zarvo

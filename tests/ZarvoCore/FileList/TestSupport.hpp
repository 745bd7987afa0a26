/*
 * Temporary folders, whole-file reading and writing, and ready-made records and nodes for the
 * file-list tests. The builders fill each field the tests rely on with a fixed value, and a test
 * then changes only what it is about. remoteFolder and deleted start from remoteFile, so a change
 * to its defaults reaches them too.
 */
#pragma once
// Small builders shared by the file-list tests.

#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zarvo::testing {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "filelist-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code does not throw for file system errors, which would end
        // the program if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces earlier contents but creates no folders; the parent must exist.
inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline RemoteItem remoteFile(std::string id, std::string parent, std::string name, std::int64_t version = 1,
                             std::int64_t size = 10) {
    RemoteItem r;
    r.id = std::move(id);
    r.parentId = std::move(parent);
    r.name = std::move(name);
    r.kind = RemoteItem::Kind::file;
    r.size = size;
    r.contentVersion = version;
    r.createdAt = 1000;
    r.modifiedAt = 2000;
    return r;
}

inline RemoteItem remoteFolder(std::string id, std::string parent, std::string name) {
    RemoteItem r = remoteFile(std::move(id), std::move(parent), std::move(name), 1, 0);
    r.kind = RemoteItem::Kind::folder;
    return r;
}

// Parent and name are only fillers here.
inline RemoteItem deleted(std::string id) {
    RemoteItem r = remoteFile(std::move(id), "root", "x");
    r.deleted = true;
    return r;
}

inline DriveNode makeNode(NodeID id, NodeID parent, std::string name, bool folder = false,
                          std::optional<std::string> remote = std::nullopt) {
    DriveNode n;
    n.id = id;
    n.parentID = parent;
    n.name = std::move(name);
    n.isFolder = folder;
    n.remoteID = std::move(remote);
    // Derived from the id, so nodes with different ids never share a client id.
    n.clientID = "C-" + std::to_string(id);
    n.createdAt = 1;
    n.modifiedAt = 2;
    return n;
}

}  // namespace zarvo::testing

#pragma once
// The small file list that the journal target loads its journals beside, made the same way by
// the seed writer: folders, a file from the service, a local folder and a pending deletion.

#include "ZarvoCore/FileList/DriveTree.hpp"

#include <filesystem>

namespace zarvo::fuzz {

inline void buildBaseList(DriveTree& tree) {
    RemoteItem docs;
    docs.id = "d";
    docs.parentId = "root";
    docs.name = "Docs";
    docs.kind = RemoteItem::Kind::folder;
    RemoteItem file = docs;
    file.id = "f";
    file.parentId = "d";
    file.name = "a.txt";
    file.kind = RemoteItem::Kind::file;
    file.size = 10;
    file.contentVersion = 2;
    tree.apply({docs, file}, 3, true);
    tree.add("local", DriveNode::rootID, true);
    tree.addPendingDelete({"gone", 1500, false, 1, std::string("d"), false});
}

}  // namespace zarvo::fuzz

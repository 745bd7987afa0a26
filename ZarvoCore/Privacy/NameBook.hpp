#pragma once
// The names in use per folder during one privacy sweep, keyed in the form names take after the
// conversion (name hashes when locking, folded names when opening), so that each renamed item
// gets a name no other item of its folder holds. A value owned by the run; never stored.

#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvo {

class NameBook {
  public:
    // The holder of a name known to be taken by an item the book does not know.
    static constexpr const char* unknownHolder = "?";

    using Folder = std::unordered_map<std::string, std::string>;  // name key -> item id

    // Filled from every live item; of two items of one folder with the same key, the later holds it.
    NameBook(PrivateFiles target, const std::vector<RemoteItem>& items, ZK::AccountKeys keys);

    PrivateFiles target() const { return target_; }
    const std::unordered_map<std::string, Folder>& taken() const { return taken_; }

    // The plain form's key: composed, with only the ASCII letters lower-cased, so "É" and "é"
    // stay apart.
    static std::string foldedName(std::string_view name);
    // The key of the item's current name: its stored hash when sealed, else the folded name.
    static std::string key(const RemoteItem& item);
    // The key a name will have in the target form.
    std::string keyFor(std::string_view name) const;
    std::optional<std::string> owner(std::string_view name, const std::string& folderID) const;

    // After the service accepted the item's new name.
    void record(const RemoteItem& item, std::string_view newName);
    // After the service refused a name as taken.
    void markTaken(std::string_view name, const std::string& folderID);

  private:
    PrivateFiles target_;
    ZK::AccountKeys keys_;
    std::unordered_map<std::string, Folder> taken_;
};

}  // namespace zarvo

// Making and renaming items: files, links and folders are made in the file list at once; the
// server learns of them later (uploads for contents, metadata jobs for folders and renames).

#include "ZarvoCore/Engine/FileOpsTesting.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

namespace zarvo {

namespace {

using Case = DriveError::Case;

[[noreturn]] void fail(Case c) {
    throw DriveError(c);
}

// As on a local disk: a path of at most PATH_MAX bytes with its NUL.
constexpr std::size_t maxLinkTarget = 4095;

// UTF-8 decoding in which every invalid sequence becomes U+FFFD.
std::string decodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
            // Skip the continuation bytes of the broken sequence.
            while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

}  // namespace

std::function<void()>& fileopstesting::beforeTakeOver() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& fileopstesting::afterUploadTaken() {
    static std::function<void()> hook;
    return hook;
}

void ZarvoDrive::checkName(std::string_view name) {
    if (!isUsableName(name)) fail(Case::invalidName);
}

DriveNode ZarvoDrive::createFile(std::string_view name, std::uint64_t folder) {
    checkName(name);
    DriveNode n = tree_->add(name, folder, false);
    log_.debug("create: node {} as {} in {}", n.id, log::priv(n.name), folder);
    if (!staging_->exists(n.id)) {
        try {
            staging_->create(n.id);
        } catch (...) {
            // The node stays; a later write stages it.
            throw DriveError::fromCurrent();
        }
    }
    n = tree_->update(n.id, [](DriveNode& d) { d.dirty = true; });
    const bool localOnly = tree_->isLocalOnly(n.id);
    withState([&](State& s) {
        auto [it, made] = s.writes.try_emplace(n.id);
        if (made) {
            it->second.lastWrite = clock_.continuousNow();
            it->second.inOneGo = true;
        }
        if (!localOnly) it->second.uploadAfter = clock_.continuousNow() + config_.uploadDelay;
    });
    return n;
}

DriveNode ZarvoDrive::createLink(std::string_view name, std::uint64_t folder, std::string_view target) {
    if (target.empty() || target.size() > maxLinkTarget) fail(Case::invalidName);
    const DriveNode n = createFile(name, folder);
    try {
        staging_->write(n.id, 0, target);
    } catch (...) {
        throw DriveError::fromCurrent();
    }
    const auto size = static_cast<std::int64_t>(target.size());
    return tree_->update(n.id, [&](DriveNode& d) {
        d.isLink = true;
        d.size = size;
    });
}

std::string ZarvoDrive::linkTarget(std::uint64_t id) {
    const auto n = tree_->node(id);
    if (!n || !n->isLink) fail(Case::invalidName);
    // No target made here is longer; a longer one is no valid target, whatever its source.
    if (n->size > static_cast<std::int64_t>(maxLinkTarget)) fail(Case::invalidName);
    return decodeUtf8(read(id, 0, n->size));
}

DriveNode ZarvoDrive::createFolder(std::string_view name, std::uint64_t folder) {
    checkName(name);
    const auto parent = tree_->node(folder);
    if (!parent || !parent->isFolder) fail(Case::notFound);
    if (tree_->lookup(name, folder)) fail(Case::exists);
    DriveNode n = tree_->add(name, folder, true);
    log_.debug("create: folder node {} as {} in {}", n.id, log::priv(n.name), folder);
    setMetadataWork();
    return n;
}

DriveNode ZarvoDrive::rename(std::uint64_t id, std::string_view name, std::uint64_t parent,
                             std::optional<std::uint64_t> replacing) {
    checkName(name);
    const auto source = tree_->node(id);
    if (!source || id == DriveNode::rootID) fail(Case::notFound);
    const auto target = tree_->node(parent);
    if (!target || !target->isFolder) fail(Case::notFound);
    // The item the rename goes over; 0 (no item has it) for none, or when it is the item itself.
    const NodeID replacedID = replacing && *replacing != id ? *replacing : 0;

    // A folder cannot move into itself or below itself.
    if (source->isFolder) {
        NodeID current = parent;
        for (int depth = 0; depth < 100000 && current != DriveNode::rootID; ++depth) {
            if (current == id) fail(Case::invalidName);
            const auto above = tree_->node(current);
            if (!above) break;
            current = above->parentID;
        }
    }

    const bool wasLocal = tree_->isLocalOnly(id);
    const bool isFolder = source->isFolder;
    const bool inCloud = source->remoteID.has_value();
    const bool willBeLocal = tree_->wouldBeLocalOnly(name, isFolder, inCloud, parent);
    if (inCloud && !wasLocal && willBeLocal && !tree_->wouldBeBookkeeping(name, parent)) fail(Case::ioFailed);

    // Every check that can refuse the rename comes before anything is removed.
    if (wasLocal && isFolder && !willBeLocal) fail(Case::ioFailed);
    std::optional<DriveNode> replaced;
    if (replacedID != 0) {
        replaced = tree_->node(replacedID);
        if (!replaced || replacedID == DriveNode::rootID) fail(Case::notFound);
        if (replaced->isFolder && !tree_->children(replacedID).empty()) fail(Case::notEmpty);
    }
    if (const auto clash = tree_->lookup(name, parent); clash && clash->id != id) {
        if (replacedID == 0 || clash->id != replacedID) fail(Case::exists);
        // The replaced item holds the name; no third item may match it once it is gone.
        for (const DriveNode& child : tree_->children(parent)) {
            if (child.id == id || child.id == replacedID) continue;
            if (text::equalIgnoringCase(child.name, name)) fail(Case::exists);
        }
    }

    if (replacedID != 0) {
        if (!willBeLocal) {
            if (auto done = replaceInPlace(replacedID, *source, name, parent)) return *done;
        }
        remove(replacedID);
    }

    // Whether the service knows the item is read in the same step: its upload may have ended
    // since the checks above.
    const DriveNode updated = tree_->update(id, [&](DriveNode& d) {
        d.name = std::string(name);
        d.parentID = parent;
        if (d.remoteID && !willBeLocal) d.metadataPending = true;
    });
    log_.debug("rename: node {} to {} in {}{}{}", id, log::priv(updated.name), parent,
               updated.remoteID ? "" : " (not on the service yet)",
               updated.metadataPending ? ", pending" : "");

    if (!updated.remoteID || wasLocal) {
        if (wasLocal && !isFolder && !willBeLocal && staging_->exists(id)) markChanged(id);
    } else if (willBeLocal) {
        // A system name or place takes the item off the server; it stays on this machine.
        DriveNode leaving = *source;
        leaving.remoteID = updated.remoteID;
        leaving.contentVersion = updated.contentVersion;
        queueDelete(leaving, false);
        try {
            tree_->update(id, [](DriveNode& d) {
                d.remoteID.reset();
                d.contentVersion = 0;
                d.metadataPending = false;
            });
        } catch (...) {
        }
    }
    setMetadataWork();
    return updated;
}

std::optional<DriveNode> ZarvoDrive::replaceInPlace(std::uint64_t replacedID, const DriveNode& source,
                                                    std::string_view name, std::uint64_t parent) {
    if (source.isFolder || source.remoteID || !staging_->exists(source.id)) return std::nullopt;
    const auto replaced = tree_->node(replacedID);
    if (!replaced || replaced->isFolder || !replaced->remoteID || replaced->dirty) return std::nullopt;
    if (tree_->isLocalOnly(replacedID)) return std::nullopt;
    const bool busy = withState([&](State& s) {
        for (const auto& [slot, carried] : s.uploads.uploading()) {
            if (carried == replacedID || carried == source.id) return true;
        }
        return false;
    });
    if (busy) return std::nullopt;

    const bool pending =
        replaced->metadataPending || !sameText(name, replaced->name) || parent != replaced->parentID;
    tree_->remove(replacedID);
    DriveNode updated;
    try {
        if (auto& hook = fileopstesting::beforeTakeOver()) hook();
        updated = tree_->update(source.id, [&](DriveNode& d) {
            d.remoteID = replaced->remoteID;
            d.contentVersion = replaced->contentVersion;
            d.createdAt = replaced->createdAt;
            d.name = std::string(name);
            d.parentID = parent;
            d.metadataPending = pending;
        });
    } catch (...) {
        // Put the replaced item back, so that the file list keeps showing the server item it
        // still stands for. It comes back under a new local id.
        const DriveError mapped = DriveError::fromCurrent();
        try {
            RemoteItem item;
            item.id = *replaced->remoteID;
            item.name = replaced->name;
            item.size = replaced->size;
            item.contentVersion = replaced->contentVersion;
            item.createdAt = replaced->createdAt;
            item.modifiedAt = replaced->modifiedAt;
            const DriveNode back = tree_->add(replaced->name, replaced->parentID, false, item);
            tree_->update(back.id, [&](DriveNode& d) {
                d.clientID = replaced->clientID;
                d.metadataPending = replaced->metadataPending;
                d.isLink = replaced->isLink;
            });
        } catch (...) {
            log_.error("save by rename: the replaced item {} could not be put back", replacedID);
            setSyncRequested();
        }
        throw mapped;
    }

    // The replaced item's leftovers go once the new file has taken its place.
    withState([&](State& s) { forgetWrites(s, replacedID); });
    forgetRemoteContent(*replaced->remoteID);
    staging_->remove(replacedID);
    xattrs_->removeAll(replacedID);

    markChanged(source.id);
    setMetadataWork();
    return tree_->node(source.id).value_or(updated);
}

}  // namespace zarvo

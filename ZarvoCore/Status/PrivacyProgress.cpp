/*
 * Turns a progress record into JSON and back. Both directions spell out the same keys by hand, so
 * a field added to one needs adding to the other and to the struct. Reading stops at the first key
 * that fails, and no half-filled record gets out.
 */
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include "ZarvoCore/Records/Wire.hpp"

namespace zarvo {

PrivacyProgress PrivacyProgress::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    const auto raw = wire::requiredString(j, "target", path);
    const auto target = privateFilesFromRaw(raw);
    // A string can be well formed and still name no known target, so this check raises its own
    // error, with the path of the key inside the enclosing document.
    if (!target) throw DecodingError(wire::childPath(path, "target"), "expected \"on\" or \"off\"");
    PrivacyProgress p(*target);
    p.doneBytes = wire::requiredInt(j, "doneBytes", path);
    p.totalBytes = wire::requiredInt(j, "totalBytes", path);
    p.doneItems = wire::requiredInt(j, "doneItems", path);
    p.totalItems = wire::requiredInt(j, "totalItems", path);
    p.waitingForSpace = wire::requiredInt(j, "waitingForSpace", path);
    p.waitingForStorage = wire::requiredInt(j, "waitingForStorage", path);
    p.later = wire::requiredInt(j, "later", path);
    p.changed = wire::requiredInt(j, "changed", path);
    // Zero stands for absent in both directions: toJson drops a zero count, and a record without
    // the key reads back equal to the one written.
    p.inTrash = wire::optionalInt(j, "inTrash", path).value_or(0);
    p.needsKeys = wire::requiredBool(j, "needsKeys", path);
    p.problem = wire::optionalString(j, "problem", path);
    p.finished = wire::requiredBool(j, "finished", path);
    p.ended = wire::requiredBool(j, "ended", path);
    return p;
}

nlohmann::ordered_json PrivacyProgress::toJson() const {
    // The ordered type keeps keys as inserted, so the order of these lines is the order in the
    // file.
    nlohmann::ordered_json j;
    j["target"] = rawValue(target);
    j["doneBytes"] = doneBytes;
    j["totalBytes"] = totalBytes;
    j["doneItems"] = doneItems;
    j["totalItems"] = totalItems;
    j["waitingForSpace"] = waitingForSpace;
    j["waitingForStorage"] = waitingForStorage;
    j["later"] = later;
    j["changed"] = changed;
    if (inTrash != 0) j["inTrash"] = inTrash;
    j["needsKeys"] = needsKeys;
    if (problem) j["problem"] = *problem;
    j["finished"] = finished;
    j["ended"] = ended;
    return j;
}

}  // namespace zarvo

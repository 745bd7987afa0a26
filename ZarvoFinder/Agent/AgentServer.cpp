#include "AgentServer.hpp"

#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Log/Log.hpp"

#include <unistd.h>

#include <thread>

namespace zarvo {

namespace {

log::Logger& logger() {
    return log::logger("Finder");
}

std::vector<FinderItem> itemsOf(const nlohmann::json& request) {
    std::vector<FinderItem> items;
    const auto found = request.find("items");
    if (found == request.end() || !found->is_array()) return items;
    for (const auto& entry : *found) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        items.push_back({entry["path"].get<std::string>(), entry.value("folder", false)});
    }
    return items;
}

nlohmann::json outcomeJson(const FinderOutcome& outcome) {
    nlohmann::json j = {{"problems", outcome.problems}};
    if (outcome.clipboard) j["clipboard"] = *outcome.clipboard;
    return j;
}

}  // namespace

// Requests:
//   {"op":"badges","generation":G}  → {"generation","watches","mountPoint"[, "badges":{path:id}]}
//     (the map only when it is not generation G any more)
//   {"op":"menu","kind":K,"items":[{"path","folder"}]} → {"items":[{"title","action"}]}
//   {"op":"run","action":A,"items":[...],"target":P?} → {"clipboard"?, "problems":[...]}
nlohmann::json AgentServer::answer(const nlohmann::json& request) {
    const std::string op = request.value("op", "");
    if (op == "badges") {
        finder_->tick();
        const auto state = finder_->badgeState();
        nlohmann::json reply = {{"generation", state.generation},
                                {"watches", state.watches},
                                {"mountPoint", finder_->mountPoint().string()}};
        if (request.value("generation", std::int64_t{-1}) != state.generation) reply["badges"] = state.badges;
        return reply;
    }
    if (op == "menu") {
        const int kind = request.value("kind", -1);
        if (kind < 0 || kind > 3) return {{"error", "unknown menu kind"}};
        nlohmann::json items = nlohmann::json::array();
        std::optional<std::filesystem::path> target;
        if (request.contains("target") && request["target"].is_string())
            target = request["target"].get<std::string>();
        for (const auto& item : finder_->menu(static_cast<finder::MenuKind>(kind), itemsOf(request), target))
            items.push_back({{"title", item.title}, {"action", finder::actionName(item.action)}});
        return {{"items", items}};
    }
    if (op == "run") {
        finder::MenuAction action;
        if (!actionNamed(request.value("action", ""), action)) return {{"error", "unknown action"}};
        const auto items = itemsOf(request);
        switch (action) {
            case finder::MenuAction::toggleKeep:
                return outcomeJson(finder_->toggleKeep(items));
            case finder::MenuAction::copyShareLink:
                return outcomeJson(finder_->share(items));
            case finder::MenuAction::stopSharing:
                return outcomeJson(finder_->stopSharing(items));
            case finder::MenuAction::requestFiles: {
                std::optional<std::filesystem::path> target;
                if (request.contains("target") && request["target"].is_string())
                    target = request["target"].get<std::string>();
                return outcomeJson(finder_->requestFiles(items, target));
            }
        }
    }
    return {{"error", "unknown request"}};
}

void AgentServer::serve(int connection) {
    ipc::Fd owned(connection);
    try {
        const auto request = ipc::receive(connection, std::chrono::seconds(10));
        // Service actions may take long; the extension waits for them on a thread of its own.
        ipc::send(connection, answer(request), std::chrono::seconds(10));
    } catch (const std::exception& e) {
        logger().error("a request went wrong: {}", e.what());
    }
}

void AgentServer::run(int listener, std::optional<std::chrono::seconds> idleLimit) {
    auto lastCall = std::chrono::steady_clock::now();
    for (;;) {
        auto connection = ipc::acceptOne(listener, std::chrono::milliseconds(1000));
        if (!connection) {
            if (idleLimit && serving_.load() == 0 && std::chrono::steady_clock::now() - lastCall > *idleLimit)
                return;
            continue;
        }
        lastCall = std::chrono::steady_clock::now();
        // Only the user this agent runs for: the kernel's word, before a byte is read.
        try {
            if (ipc::peerOf(connection->get()).uid != ::getuid()) continue;
        } catch (const std::exception&) {
            continue;
        }
        while (serving_.load() >= maxCallers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++serving_;
        std::thread([this, fd = connection->release()] {
            serve(fd);
            --serving_;
        }).detach();
    }
}

}  // namespace zarvo

// The Nautilus module: the drive's upload badges as emblems, and its context menu. It keeps no
// session token, key or file list: the per-user agent answers every question over its socket,
// and this module only draws the answers, puts links on the clipboard and shows alerts.
// Everything here runs on the file manager's main thread except the agent calls of the timer
// and of menu actions, which run on a thread of their own and post their answer back.

#include "ZarvoFinder/Logic/AgentLink.hpp"
#include "ZarvoFinder/Logic/Badges.hpp"
#include "ZarvoFinder/Logic/FinderMenu.hpp"
#include "ZarvoFinder/Logic/FinderPaths.hpp"

#include <gtk/gtk.h>
// The module entry points are declared without C linkage in this header.
extern "C" {
#include <nautilus-extension.h>
}
#ifdef ZARVO_FINDER_SOUND
#include <canberra.h>
#endif

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zarvo::finder;
using nlohmann::json;

// A menu is built while the user waits: a silent agent must not hold the file manager long.
constexpr auto menuLimit = std::chrono::milliseconds(2000);
constexpr auto badgeLimit = std::chrono::milliseconds(5000);
// Sharing many items may take a while; the answer is awaited off the main thread.
constexpr auto actionLimit = std::chrono::minutes(10);

struct Module {
    GType type = 0;
    // The badges last heard from the agent.
    std::int64_t generation = -1;
    std::int64_t watches = -1;
    std::optional<std::filesystem::path> mountPoint;
    BadgeMap badges;
    // The file objects the file manager asked about, by drive path, to tell it of a new badge.
    std::map<std::string, GWeakRef*> files;
    guint timer = 0;
    bool asking = false;
};

Module* module() {
    static Module* m = new Module();
    return m;
}

std::optional<std::filesystem::path> pathOf(NautilusFileInfo* file) {
    char* uri = nautilus_file_info_get_uri(file);
    if (uri == nullptr) return std::nullopt;
    auto path = pathOfURI(uri);
    g_free(uri);
    return path;
}

// ---- badges ----

void forget(GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
}

void remember(const std::string& drivePath, NautilusFileInfo* file) {
    auto& files = module()->files;
    auto found = files.find(drivePath);
    if (found != files.end()) {
        GObject* old = static_cast<GObject*>(g_weak_ref_get(found->second));
        if (old != nullptr) g_object_unref(old);
        if (old == G_OBJECT(file)) return;
        forget(found->second);
        files.erase(found);
    }
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, file);
    files.emplace(drivePath, ref);
}

// Asks the file manager to ask again for a path's badge.
void invalidate(const std::string& drivePath) {
    auto& files = module()->files;
    auto found = files.find(drivePath);
    if (found == files.end()) return;
    auto* file = static_cast<NautilusFileInfo*>(g_weak_ref_get(found->second));
    if (file == nullptr) {
        forget(found->second);
        files.erase(found);
        return;
    }
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
}

void takeBadges(const json& reply) {
    Module& m = *module();
    if (!reply.contains("generation") || !reply["generation"].is_number_integer()) return;
    if (reply.contains("mountPoint") && reply["mountPoint"].is_string())
        m.mountPoint = std::filesystem::path(reply["mountPoint"].get<std::string>());
    const auto watches = reply.value("watches", std::int64_t{0});
    const bool cameBack = m.watches >= 0 && watches != m.watches;
    m.watches = watches;
    m.generation = reply["generation"].get<std::int64_t>();
    BadgeMap next = m.badges;
    if (reply.contains("badges") && reply["badges"].is_object()) {
        next.clear();
        for (const auto& [path, badge] : reply["badges"].items())
            if (badge.is_string()) next[path] = badge.get<std::string>();
    }
    std::vector<std::string> changed;
    if (cameBack) {
        // The drive came back: every item the file manager showed is asked about again.
        for (const auto& entry : m.files) changed.push_back(entry.first);
    } else {
        for (const auto& change : badgeChanges(m.badges, next)) changed.push_back(change.path);
    }
    m.badges = std::move(next);
    for (const auto& path : changed) invalidate(path);
}

struct BadgeAnswer {
    json reply;
};

gboolean badgesArrived(gpointer data) {
    std::unique_ptr<BadgeAnswer> answer(static_cast<BadgeAnswer*>(data));
    module()->asking = false;
    takeBadges(answer->reply);
    return G_SOURCE_REMOVE;
}

gboolean tick(gpointer) {
    Module& m = *module();
    if (m.asking) return G_SOURCE_CONTINUE;
    m.asking = true;
    const json request = {{"op", "badges"}, {"generation", m.generation}};
    std::thread([request] {
        auto answer = std::make_unique<BadgeAnswer>();
        try {
            answer->reply = callAgent(agentSocket(), request, badgeLimit);
        } catch (const std::exception&) {
            // No agent: the badges shown stay until it answers again.
        }
        g_idle_add(badgesArrived, answer.release());
    }).detach();
    return G_SOURCE_CONTINUE;
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                       NautilusOperationHandle**) {
    Module& m = *module();
    if (!m.mountPoint) return NAUTILUS_OPERATION_COMPLETE;
    const auto path = pathOf(file);
    if (!path) return NAUTILUS_OPERATION_COMPLETE;
    const auto drivePath = zarvo::finder::drivePath(*path, *m.mountPoint);
    if (!drivePath) return NAUTILUS_OPERATION_COMPLETE;
    remember(*drivePath, file);
    const auto badge = m.badges.find(*drivePath);
    if (badge != m.badges.end()) nautilus_file_info_add_emblem(file, emblemName(badge->second).c_str());
    return NAUTILUS_OPERATION_COMPLETE;
}

void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle*) {}

// ---- what an action shows ----

GtkWindow* activeWindow() {
    GApplication* app = g_application_get_default();
    if (app != nullptr && GTK_IS_APPLICATION(app))
        return gtk_application_get_active_window(GTK_APPLICATION(app));
    return nullptr;
}

void playSound() {
#ifdef ZARVO_FINDER_SOUND
    static ca_context* context = [] {
        ca_context* made = nullptr;
        return ca_context_create(&made) == 0 ? made : nullptr;
    }();
    if (context != nullptr) ca_context_play(context, 0, CA_PROP_EVENT_ID, "complete", nullptr);
#endif
}

void showAlert(const std::string& lines) {
    GtkWidget* dialog = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", menuTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", lines.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), menuTitle);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void showOutcome(const json& reply) {
    if (reply.contains("clipboard") && reply["clipboard"].is_string()) {
        GdkDisplay* display = gdk_display_get_default();
        if (display != nullptr) {
            const std::string text = reply["clipboard"].get<std::string>();
            gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
            playSound();
        }
    }
    std::string lines;
    if (reply.contains("problems") && reply["problems"].is_array()) {
        for (const auto& line : reply["problems"])
            if (line.is_string()) lines += (lines.empty() ? "" : "\n") + line.get<std::string>();
    }
    if (reply.contains("error") || reply.contains("unreachable"))
        lines +=
            (lines.empty() ? "" : "\n") + std::string("Tandry isn’t running. Open Tandry and try again.");
    if (!lines.empty()) showAlert(lines);
}

struct ActionAnswer {
    json reply;
};

gboolean actionArrived(gpointer data) {
    std::unique_ptr<ActionAnswer> answer(static_cast<ActionAnswer*>(data));
    showOutcome(answer->reply);
    return G_SOURCE_REMOVE;
}

// The request an item runs, kept on the menu item.
void activate(NautilusMenuItem* item, gpointer) {
    const char* text = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zarvo-request"));
    if (text == nullptr) return;
    json request = json::parse(text, nullptr, false);
    std::thread([request] {
        auto answer = std::make_unique<ActionAnswer>();
        try {
            answer->reply = callAgent(agentSocket(), request, actionLimit);
        } catch (const std::exception&) {
            answer->reply = {{"unreachable", true}};
        }
        g_idle_add(actionArrived, answer.release());
    }).detach();
}

// `scope` keeps the item names of the selection's menu apart from those of the background's: the
// file manager builds both for every selection and registers each item as an action by its name,
// so a shared name would run the background's request (the folder shown) from the selection's item.
GList* menuFor(const json& request, const char* scope) {
    json reply;
    try {
        reply = callAgent(agentSocket(), request, menuLimit);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!reply.contains("items") || !reply["items"].is_array()) return nullptr;
    GList* items = nullptr;
    for (const auto& entry : reply["items"]) {
        const std::string title = entry.value("title", "");
        const std::string action = entry.value("action", "");
        if (title.empty() || action.empty()) continue;
        const std::string name = std::string("ZarvoFinder::") + scope + "::" + action;
        NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), title.c_str(), nullptr, nullptr);
        json run = request;
        run["op"] = "run";
        run["action"] = action;
        run.erase("kind");
        g_object_set_data_full(G_OBJECT(item), "zarvo-request", g_strdup(run.dump().c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(activate), nullptr);
        items = g_list_append(items, item);
    }
    return items;
}

GList* fileItems(NautilusMenuProvider*, GList* files) {
    json selected = json::array();
    for (GList* l = files; l != nullptr; l = l->next) {
        auto* file = NAUTILUS_FILE_INFO(l->data);
        const auto path = pathOf(file);
        if (!path) return nullptr;
        selected.push_back(
            {{"path", path->string()}, {"folder", nautilus_file_info_is_directory(file) != FALSE}});
    }
    if (selected.empty()) return nullptr;
    return menuFor({{"op", "menu"}, {"kind", static_cast<int>(MenuKind::items)}, {"items", selected}},
                   "selection");
}

GList* backgroundItems(NautilusMenuProvider*, NautilusFileInfo* folder) {
    const auto path = pathOf(folder);
    if (!path) return nullptr;
    return menuFor({{"op", "menu"},
                    {"kind", static_cast<int>(MenuKind::container)},
                    {"items", json::array()},
                    {"target", path->string()}},
                   "background");
}

// ---- the type ----

void initInfoProvider(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusInfoProviderInterface*>(iface);
    i->update_file_info = updateFileInfo;
    i->cancel_update = cancelUpdate;
}

void initMenuProvider(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusMenuProviderInterface*>(iface);
    i->get_file_items = fileItems;
    i->get_background_items = backgroundItems;
}

void classInit(gpointer, gpointer) {}

void instanceInit(GTypeInstance*, gpointer) {
    Module& m = *module();
    if (m.timer == 0) {
        m.timer = g_timeout_add_seconds(1, tick, nullptr);
        tick(nullptr);
    }
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* typeModule) {
    static const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr,      classInit, nullptr, nullptr,
        sizeof(GObject),      0,       instanceInit, nullptr,
    };
    Module& m = *module();
    m.type =
        g_type_module_register_type(typeModule, G_TYPE_OBJECT, "ZarvoFinderExtension", &info, GTypeFlags(0));
    static const GInterfaceInfo infoProvider = {initInfoProvider, nullptr, nullptr};
    static const GInterfaceInfo menuProvider = {initMenuProvider, nullptr, nullptr};
    g_type_module_add_interface(typeModule, m.type, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    g_type_module_add_interface(typeModule, m.type, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {
    Module& m = *module();
    if (m.timer != 0) {
        g_source_remove(m.timer);
        m.timer = 0;
    }
    for (auto& [path, ref] : m.files) {
        (void)path;
        forget(ref);
    }
    m.files.clear();
}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    static GType list[1];
    list[0] = module()->type;
    *types = list;
    *count = 1;
}

}  // extern "C"

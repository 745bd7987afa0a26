/*
 * Drives systemd over D-Bus with blocking calls that wait up to ten seconds each. connect opens a
 * private bus connection, which the ServiceManager then owns and every later call uses. start
 * turns a TransientUnit into one StartTransientUnit request and throws when it fails. state works
 * out a phase from separate property reads, while kill and resetFailed drop both answer and error.
 */
#include "Platform/Services/TransientUnits.hpp"

#include "Platform/Services/Services.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <signal.h>

#include <type_traits>

namespace zarvo::services {
namespace {

constexpr const char* managerName = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr int callMilliseconds = 10000;

// Consumes the error: the text is copied before the free, so the caller must not use the pointer
// afterwards. A null error gives "no answer".
std::string takeMessage(GError* error) {
    std::string text = error && error->message ? error->message : "no answer";
    if (error) g_error_free(error);
    return text;
}

// Compares the D-Bus error name, not the message text. An error that did not come from the remote
// side has no such name and gives false. The caller still owns the error.
bool isNoSuchUnit(GError* error) {
    if (!error) return false;
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool noSuch = remote && std::string_view(remote) == "org.freedesktop.systemd1.NoSuchUnit";
    g_free(remote);
    return noSuch;
}

// A unit's property as a variant, or null (unit not loaded, or the call failed).
GVariant* unitProperty(GDBusConnection* bus, const std::string& unit, const char* interface, const char* name,
                       bool* noSuchUnit) {
    GError* error = nullptr;
    // Two steps: GetUnit turns the unit's name into an object path, then Properties.Get reads the
    // value from that object. The unit may be unloaded in between, so both failures fill
    // noSuchUnit.
    GVariant* path = g_dbus_connection_call_sync(bus, managerName, managerPath, managerInterface, "GetUnit",
                                                 g_variant_new("(s)", unit.c_str()), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, callMilliseconds, nullptr, &error);
    if (!path) {
        if (noSuchUnit) *noSuchUnit = isNoSuchUnit(error);
        g_clear_error(&error);
        return nullptr;
    }
    const gchar* objectPath = nullptr;
    // "&o" borrows the string from `path`, so `path` may be released only after the second call
    // has used it.
    g_variant_get(path, "(&o)", &objectPath);
    GVariant* answer =
        g_dbus_connection_call_sync(bus, managerName, objectPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, callMilliseconds, nullptr, &error);
    g_variant_unref(path);
    if (!answer) {
        if (noSuchUnit) *noSuchUnit = isNoSuchUnit(error);
        g_clear_error(&error);
        return nullptr;
    }
    // Get wraps its result in a variant. Unpacking with "v" yields a reference of its own, which
    // stays valid after the answer is released and which the caller must unref.
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return value;
}

// Zero stands for a failed read, a value of another type and a real zero alike.
int intProperty(GDBusConnection* bus, const std::string& unit, const char* name) {
    GVariant* value = unitProperty(bus, unit, "org.freedesktop.systemd1.Service", name, nullptr);
    if (!value) return 0;
    int result = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : 0;
    g_variant_unref(value);
    return result;
}

// The Job property is a pair of job id and object path, and id 0 means that no job is queued. A
// failed read also counts as no job.
bool hasJob(GDBusConnection* bus, const std::string& unit) {
    GVariant* value = unitProperty(bus, unit, "org.freedesktop.systemd1.Unit", "Job", nullptr);
    if (!value) return false;
    guint32 id = 0;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(uo)"))) g_variant_get(value, "(u&o)", &id, nullptr);
    g_variant_unref(value);
    return id != 0;
}

}  // namespace

// With duplicate names the first one wins. The pointer leads into `properties`, so it is valid
// only while that vector is left unchanged.
const UnitValue* TransientUnit::find(const std::string& property) const {
    for (const auto& p : properties) {
        if (p.name == property) return &p.value;
    }
    return nullptr;
}

// Owns the connection; one that was never opened is left alone on destruction. Defining the type
// here keeps GIO out of the header.
struct ServiceManager::Bus {
    GDBusConnection* connection = nullptr;
    ~Bus() {
        if (!connection) return;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

ServiceManager::ServiceManager(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
// Defaulted here, where Bus is a complete type, because unique_ptr needs that to delete it.
ServiceManager::~ServiceManager() = default;

std::unique_ptr<ServiceManager> ServiceManager::connect(std::string* why) {
    // Checked first, so that without systemd no bus is contacted and the reason is a clear one.
    if (!systemdRuns()) {
        if (why) *why = "no service manager runs here";
        return nullptr;
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        if (why) *why = takeMessage(error);
        return nullptr;
    }
    // A connection of our own: the shared one would end the process when the bus goes away.
    auto bus = std::make_unique<Bus>();
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call that a message bus expects before
    // anything else.
    bus->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus->connection) {
        if (why) *why = takeMessage(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::move(bus)));
}

// All properties are built first, and nothing is sent if a descriptor could not be added. The
// manager answers with the path of a start job, so a normal return means the start was accepted,
// not that the process already runs; state tells how it goes on.
void ServiceManager::start(const TransientUnit& unit) {
    GUnixFDList* handed = g_unix_fd_list_new();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
    GError* error = nullptr;
    for (const auto& property : unit.properties) {
        // The alternative held by the variant decides the D-Bus type. Each value is a floating
        // reference that the properties builder takes over, so none is released here.
        GVariant* value = std::visit(
            [&](const auto& v) -> GVariant* {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return g_variant_new_string(v.c_str());
                } else if constexpr (std::is_same_v<T, bool>) {
                    return g_variant_new_boolean(v);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    GVariantBuilder list;
                    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                    for (const auto& s : v) g_variant_builder_add(&list, "s", s.c_str());
                    return g_variant_builder_end(&list);
                } else if constexpr (std::is_same_v<T, std::vector<ExecCommand>>) {
                    GVariantBuilder commands;
                    g_variant_builder_init(&commands, G_VARIANT_TYPE("a(sasb)"));
                    // Each command becomes path, arguments and flag: /bin/echo with the arguments
                    // echo and hi is sent as ("/bin/echo", ["echo", "hi"], false). Adding the
                    // arguments builder as "as" also ends it, so it needs no end call of its own.
                    for (const auto& command : v) {
                        GVariantBuilder arguments;
                        g_variant_builder_init(&arguments, G_VARIANT_TYPE("as"));
                        for (const auto& a : command.arguments)
                            g_variant_builder_add(&arguments, "s", a.c_str());
                        g_variant_builder_add(&commands, "(sasb)", command.path.c_str(), &arguments,
                                              command.ignoreFailure);
                    }
                    return g_variant_builder_end(&commands);
                } else {
                    // The list duplicates the descriptor, so the caller keeps and closes its own.
                    // The message carries only the index in the list: the first descriptor added
                    // is handle 0, the second is 1.
                    const int index = g_unix_fd_list_append(handed, v.fd, &error);
                    // The 0 after a failure only fills the slot: the check behind the loop throws
                    // before anything is sent.
                    return g_variant_new_handle(index < 0 ? 0 : index);
                }
            },
            property.value);
        g_variant_builder_add(&properties, "(sv)", property.name.c_str(), value);
    }
    // The unfinished builder still holds the values added so far, so it must be cleared by hand
    // before the throw.
    if (error) {
        g_variant_builder_clear(&properties);
        g_object_unref(handed);
        throw ServiceManagerError(takeMessage(error));
    }
    // "fail" makes systemd refuse the start if it conflicts with a job already queued. The last
    // null stands for an empty list of auxiliary units.
    GVariant* answer = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_->connection, managerName, managerPath, managerInterface, "StartTransientUnit",
        g_variant_new("(ssa(sv)a(sa(sv)))", unit.name.c_str(), "fail", &properties, nullptr),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callMilliseconds, handed, nullptr, nullptr, &error);
    g_object_unref(handed);
    if (!answer) throw ServiceManagerError(takeMessage(error));
    g_variant_unref(answer);
}

// The first match decides. Only a NoSuchUnit answer gives gone; another failed read counts as
// running, so a bus fault is not taken for the unit's end. States such as "activating" and
// "deactivating" count as running too.
UnitState ServiceManager::state(const std::string& unit) {
    bool noSuchUnit = false;
    GVariant* value =
        unitProperty(bus_->connection, unit, "org.freedesktop.systemd1.Unit", "ActiveState", &noSuchUnit);
    // A unit that ended well is forgotten at once; only failed ones are kept.
    if (!value) return {noSuchUnit ? UnitState::Phase::gone : UnitState::Phase::running, 0};
    const std::string active =
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    if (active != "inactive" && active != "failed") return {UnitState::Phase::running, 0};
    // A unit just made is inactive until its start job runs.
    if (active == "inactive" && hasJob(bus_->connection, unit)) return {UnitState::Phase::running, 0};
    // An exit with status 3 gives 3; a process killed by signal 9 gives 128 + 9 = 137. Code 0,
    // which a failed read also yields, passes the status on unchanged.
    const int code = intProperty(bus_->connection, unit, "ExecMainCode");
    const int status = intProperty(bus_->connection, unit, "ExecMainStatus");
    // CLD_EXITED is 1; the others carry a signal.
    const int result = code == CLD_EXITED || code == 0 ? status : 128 + status;
    return {active == "failed" ? UnitState::Phase::failed : UnitState::Phase::ended, result};
}

// "all" addresses the unit's processes beyond the main one too. The caller is not told about a
// failure; state has to be asked whether the unit has ended.
void ServiceManager::kill(const std::string& unit, int signal) {
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus_->connection, managerName, managerPath, managerInterface, "KillUnit",
                                    g_variant_new("(ssi)", unit.c_str(), "all", signal), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, callMilliseconds, nullptr, &error);
    if (answer) g_variant_unref(answer);
    g_clear_error(&error);
}

// Meant for after state has reported failed, since the manager would otherwise keep the unit. An
// error, such as for a unit already gone, is dropped.
void ServiceManager::resetFailed(const std::string& unit) {
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus_->connection, managerName, managerPath, managerInterface,
                                    "ResetFailedUnit", g_variant_new("(s)", unit.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, callMilliseconds, nullptr, &error);
    if (answer) g_variant_unref(answer);
    g_clear_error(&error);
}

}  // namespace zarvo::services

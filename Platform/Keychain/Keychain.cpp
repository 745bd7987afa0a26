#include "Platform/Keychain/Keychain.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zarvo::keychain {

namespace {

struct Schema {
    SecretSchema schema{};
    std::vector<std::string> names;

    Schema(const std::string& name, const Attributes& attributes) {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        std::size_t i = 0;
        for (const auto& [key, value] : attributes) {
            if (i >= 31) throw KeychainError(0, "Too many keyring item attributes.");
            names.push_back(key);
            ++i;
        }
        for (std::size_t k = 0; k < names.size(); ++k) {
            schema.attributes[k].name = names[k].c_str();
            schema.attributes[k].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        }
        schema.attributes[names.size()].name = nullptr;
    }
};

struct Table {
    GHashTable* table;
    explicit Table(const Attributes& attributes) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        for (const auto& [key, value] : attributes)
            g_hash_table_insert(table, const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str()));
    }
    ~Table() { g_hash_table_unref(table); }
};

// Errors of the keyring itself; every other domain (GIO, GDBus) means the link to it failed.
bool linkFailed(const GError* error) {
    return error && error->domain != SECRET_ERROR;
}

[[noreturn]] void fail(GError* error, const char* doing) {
    const int code = error ? error->code : 0;
    const bool unreachable = !error || linkFailed(error);
    std::string text = std::string("The keyring (Secret Service) could not ") + doing;
    if (error && error->message) {
        text += ": ";
        text += error->message;
    }
    text += ". A keyring service such as gnome-keyring must be running and unlocked.";
    if (error) g_error_free(error);
    throw KeychainError(code, text, unreachable);
}

// libsecret's service type always binds itself to GIO's shared session bus, which stays closed
// for good once the bus goes away (and would raise SIGTERM if its close were ever dispatched).
// This subtype skips that binding, so a service can sit on a connection of our own.
GType ownServiceType() {
    static const GType type = [] {
        GTypeQuery query{};
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(
            SECRET_TYPE_SERVICE, "ZarvoKeyringService", query.class_size,
            [](gpointer klass, gpointer) {
                G_OBJECT_CLASS(klass)->constructor =
                    G_OBJECT_CLASS(g_type_class_peek(G_TYPE_DBUS_PROXY))->constructor;
            },
            query.instance_size, nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

// The process's one connection to the Secret Service, dropped on a link failure (the bus or
// the keyring daemon went away) and made anew, reading the bus address again, by the next call.
class Link {
  public:
    static Link& shared() {
        static Link* link = new Link();  // used until the process ends, also by exit handlers
        return *link;
    }

    // A referenced service; `fresh` tells whether it was connected for this call.
    SecretService* acquire(bool& fresh) {
        const std::string address = busAddress();
        Made stale;
        {
            std::lock_guard g(lock_);
            if (made_.service && address_ == address) {
                fresh = false;
                return static_cast<SecretService*>(g_object_ref(made_.service));
            }
            stale = std::exchange(made_, {});  // the session now lives at another address
        }
        close(stale);
        Made made = connect();
        std::lock_guard g(lock_);
        if (!made_.service) {
            made_ = made;
            address_ = address;
        } else {
            close(made);  // another call connected meanwhile
        }
        fresh = true;
        return static_cast<SecretService*>(g_object_ref(made_.service));
    }

    // Forgets `service` when it is still the one in use.
    void drop(SecretService* service) {
        Made old;
        {
            std::lock_guard g(lock_);
            if (made_.service != service) return;
            old = std::exchange(made_, {});
        }
        close(old);
    }

  private:
    // A service and the context its connection's callbacks are queued on.
    struct Made {
        SecretService* service = nullptr;
        GMainContext* context = nullptr;
    };

    static std::string busAddress() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return address ? address : "";
    }

    static void close(Made made) {
        if (!made.service) return;
        GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(made.service));
        if (connection && !g_dbus_connection_is_closed(connection))
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(made.service);
        // What the connection queued there (signals, the release of the proxy's subscriptions)
        // runs now, or it would never be freed: nothing else runs this context.
        while (g_main_context_iteration(made.context, FALSE)) {
        }
        g_main_context_unref(made.context);
    }

    static GVariant* busCall(GDBusConnection* connection, const char* method, GVariant* arguments,
                             const GVariantType* reply, GError** error) {
        return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, arguments, reply,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    }

    // The keyring's unique name on the bus, started by the bus when it can be; none (with the
    // bus's error) when no keyring runs.
    static std::optional<std::string> secretsOwner(GDBusConnection* connection, GError** error) {
        for (int attempt = 0;; ++attempt) {
            GVariant* reply =
                busCall(connection, "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                        G_VARIANT_TYPE("(s)"), error);
            if (reply) {
                const gchar* owner = nullptr;
                g_variant_get(reply, "(&s)", &owner);
                std::string name = owner;
                g_variant_unref(reply);
                return name;
            }
            if (attempt > 0) return std::nullopt;
            g_clear_error(error);
            reply =
                busCall(connection, "StartServiceByName",
                        g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), error);
            if (!reply) return std::nullopt;
            g_variant_unref(reply);
        }
    }

    static Made connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) fail(error, "be reached (no session bus)");
        // Our own connection: its closing never ends the process.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection) fail(error, "be reached");
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // The proxy speaks to the keyring's unique name: a keyring that restarts is then a link
        // failure, and the next call connects anew. Asking first also makes a missing keyring a
        // plain answer instead of a half-made proxy.
        const auto owner = secretsOwner(connection, &error);
        if (!owner) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            fail(error, "be reached");
        }
        // Made under a context of our own, as libsecret's synchronous calls make theirs, so
        // nothing of it lands on the process's default context.
        Made made;
        made.context = g_main_context_new();
        g_main_context_push_thread_default(made.context);
        made.service = static_cast<SecretService*>(
            g_initable_new(ownServiceType(), nullptr, &error, "g-flags",
                           static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                           "g-name", owner->c_str(), "g-connection", connection, "g-object-path",
                           "/org/freedesktop/secrets", "g-interface-name", "org.freedesktop.Secret.Service",
                           "flags", SECRET_SERVICE_OPEN_SESSION, nullptr));
        g_main_context_pop_thread_default(made.context);
        if (!made.service) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            while (g_main_context_iteration(made.context, FALSE)) {
            }
            g_main_context_unref(made.context);
            fail(error, "be reached");
        }
        g_object_unref(connection);  // the service holds it
        return made;
    }

    std::mutex lock_;
    Made made_;
    std::string address_;
};

// Runs one call on the shared link. A call that fails on a link made earlier drops it and runs
// once more on a new one: the keyring daemon (or the bus) may have restarted since. Store,
// lookup and clear may all be repeated.
template <class Call>
auto onLink(Call call, const char* doing) {
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        SecretService* service = Link::shared().acquire(fresh);
        GError* error = nullptr;
        auto result = call(service, &error);
        if (!error) {
            g_object_unref(service);
            return result;
        }
        // Our reference goes first, so the link's own is the last one and the drop frees it.
        g_object_unref(service);
        if (linkFailed(error)) Link::shared().drop(service);
        if (!linkFailed(error) || fresh || attempt > 0) fail(error, doing);
        g_error_free(error);
    }
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string schema, std::string collection)
    : schema_(std::move(schema)), collection_(std::move(collection)) {}

void SecretServiceStore::save(const Attributes& attributes, std::string_view label, std::string_view secret) {
    std::lock_guard g(lock_);
    Schema schema(schema_, attributes);
    Table table(attributes);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string labelText(label);
    // The service replaces an item with the same attributes in one step, after the new one is made.
    try {
        onLink(
            [&](SecretService* service, GError** error) {
                const gboolean ok =
                    secret_service_store_sync(service, &schema.schema, table.table, collection_.c_str(),
                                              labelText.c_str(), value, nullptr, error);
                if (!ok && !*error)
                    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_PROTOCOL, "not stored");
                return ok;
            },
            "store the item");
    } catch (...) {
        secret_value_unref(value);
        throw;
    }
    secret_value_unref(value);
}

std::optional<std::string> SecretServiceStore::read(const Attributes& attributes) {
    std::lock_guard g(lock_);
    Schema schema(schema_, attributes);
    Table table(attributes);
    SecretValue* value = onLink(
        [&](SecretService* service, GError** error) {
            return secret_service_lookup_sync(service, &schema.schema, table.table, nullptr, error);
        },
        "be read");
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    // Wipe our copy's source before letting it go.
    secret_value_unref(value);
    return out;
}

void SecretServiceStore::remove(const Attributes& attributes) {
    std::lock_guard g(lock_);
    Schema schema(schema_, attributes);
    Table table(attributes);
    onLink(
        [&](SecretService* service, GError** error) {
            secret_service_clear_sync(service, &schema.schema, table.table, nullptr, error);
            return true;
        },
        "delete the item");
}

namespace {

// Whether an item's attributes hold every attribute of the query (the Secret Service's match).
bool holds(const Attributes& item, const Attributes& query) {
    for (const auto& [key, value] : query) {
        auto it = item.find(key);
        if (it == item.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace

void MemorySecretStore::save(const Attributes& attributes, std::string_view, std::string_view secret) {
    std::lock_guard g(lock_);
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.", true);
    if (failSaves_ != 0) throw KeychainError(failSaves_, "The keyring refused to store the item.");
    // The service replaces an item the new attributes match (the exact one when there is one).
    if (!items_.count(attributes)) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (holds(it->first, attributes)) {
                items_.erase(it);
                break;
            }
        }
    }
    items_[attributes] = std::string(secret);
}

std::optional<std::string> MemorySecretStore::read(const Attributes& attributes) {
    std::lock_guard g(lock_);
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.", true);
    if (auto exact = items_.find(attributes); exact != items_.end()) return exact->second;
    for (const auto& [item, secret] : items_)
        if (holds(item, attributes)) return secret;
    return std::nullopt;
}

void MemorySecretStore::remove(const Attributes& attributes) {
    std::lock_guard g(lock_);
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.", true);
    std::erase_if(items_, [&](const auto& item) { return holds(item.first, attributes); });
}

void MemorySecretStore::failSaves(int code) {
    std::lock_guard g(lock_);
    failSaves_ = code;
}

void MemorySecretStore::setUnreachable(bool unreachable) {
    std::lock_guard g(lock_);
    unreachable_ = unreachable;
}

std::size_t MemorySecretStore::count() const {
    std::lock_guard g(lock_);
    return items_.size();
}

}  // namespace zarvo::keychain

#include "Platform/Keychain/Keychain.hpp"

#include <libsecret/secret.h>

#include <cstring>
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

[[noreturn]] void fail(GError* error, const char* doing) {
    const int code = error ? error->code : 0;
    std::string text = std::string("The keyring (Secret Service) could not ") + doing;
    if (error && error->message) {
        text += ": ";
        text += error->message;
    }
    text += ". A keyring service such as gnome-keyring must be running and unlocked.";
    if (error) g_error_free(error);
    throw KeychainError(code, text);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string schema, std::string collection)
    : schema_(std::move(schema)), collection_(std::move(collection)) {}

void SecretServiceStore::save(const Attributes& attributes, std::string_view label, std::string_view secret) {
    std::lock_guard g(lock_);
    Schema schema(schema_, attributes);
    Table table(attributes);
    GError* error = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string labelText(label);
    // The service replaces an item with the same attributes in one step, after the new one is made.
    const gboolean ok = secret_password_storev_binary_sync(&schema.schema, table.table, collection_.c_str(),
                                                           labelText.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok || error) fail(error, "store the item");
}

std::optional<std::string> SecretServiceStore::read(const Attributes& attributes) {
    std::lock_guard g(lock_);
    Schema schema(schema_, attributes);
    Table table(attributes);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(&schema.schema, table.table, nullptr, &error);
    if (error) fail(error, "be read");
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
    GError* error = nullptr;
    secret_password_clearv_sync(&schema.schema, table.table, nullptr, &error);
    if (error) fail(error, "delete the item");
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
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.");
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
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.");
    if (auto exact = items_.find(attributes); exact != items_.end()) return exact->second;
    for (const auto& [item, secret] : items_)
        if (holds(item, attributes)) return secret;
    return std::nullopt;
}

void MemorySecretStore::remove(const Attributes& attributes) {
    std::lock_guard g(lock_);
    if (unreachable_) throw KeychainError(0, "The keyring (Secret Service) is not reachable.");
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

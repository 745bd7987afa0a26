/*
 * Turns the operator's JSON text into a filled Settings value, or throws SettingsError at the
 * first field that does not fit. readSettings() loads the bytes and passes them, with the file's
 * folder as the base for relative paths, to parseSettings(), which first rejects unknown top-level
 * names and then works section by section. Small helpers give back nothing for an absent section
 * or field, and the caller assigns only when a value came back, so the defaults of Settings stand
 * otherwise. Checks that compare two fields run after both have been read.
 */
#include "DevService/Settings.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace zarvo::devservice {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& field, const std::string& what) {
    throw SettingsError(fmt::format("settings: {} {}", field, what));
}

// The result points into root, so root must outlive it; null means the section is absent, which
// text() and number() accept as "no fields given". A misspelt field is refused rather than
// ignored, since otherwise its default would apply silently.
const Json* section(const Json& root, const char* name, std::initializer_list<const char*> fields) {
    auto it = root.find(name);
    if (it == root.end()) return nullptr;
    if (!it->is_object()) fail(name, "must be an object");
    for (const auto& [key, value] : it->items()) {
        bool known = false;
        for (const char* f : fields) known = known || key == f;
        if (!known) fail(std::string(name) + "." + key, "is not a setting (see --help)");
    }
    return &*it;
}

// The where argument is the prefix for messages, dot included: "listen." and "address" are
// reported as "listen.address". A field that is present but null is not absent; it fails the type
// check.
std::optional<std::string> text(const Json* in, const std::string& where, const char* key) {
    if (in == nullptr || !in->contains(key)) return std::nullopt;
    const auto& v = (*in)[key];
    if (!v.is_string()) fail(where + key, "must be text");
    auto s = v.get<std::string>();
    // JSON can carry a NUL as an escape, and values such as the connection string and the variable
    // name are later passed on as C strings, which would end there.
    if (s.find('\0') != std::string::npos) fail(where + key, "must not hold a NUL");
    return s;
}

// Both bounds are allowed values. A number written with a fraction or exponent, such as 5.0, is a
// floating-point value to the JSON library and is refused even when it is whole.
std::optional<std::int64_t> number(const Json* in, const std::string& where, const char* key,
                                   std::int64_t min, std::int64_t max) {
    if (in == nullptr || !in->contains(key)) return std::nullopt;
    const auto& v = (*in)[key];
    if (!v.is_number_integer()) fail(where + key, "must be a whole number");
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) fail(where + key, fmt::format("must be from {} to {}", min, max));
    return n;
}

// With base /etc/tandry, "db-password" becomes /etc/tandry/db-password, while "/srv/x" stays as it
// is. An empty base leaves a relative path relative to the working directory.
fs::path pathFrom(const std::string& value, const fs::path& base) {
    fs::path p(value);
    return p.is_absolute() || base.empty() ? p : base / p;
}

// A secret from a file (its first line when it is text) or from an environment variable: never
// from the settings file itself or the command line, where other users could read it.
std::optional<std::string> secret(const Json* in, const std::string& where, const char* fileKey,
                                  const char* envKey, const fs::path& base, bool wholeFile) {
    auto file = text(in, where, fileKey);
    auto env = text(in, where, envKey);
    if (file && env) fail(where + fileKey, fmt::format("and {}{} can't both be given", where, envKey));
    if (file) {
        auto path = pathFrom(*file, base);
        std::ifstream s(path, std::ios::binary);
        if (!s) fail(where + fileKey, "names a file that can't be read: " + path.string());
        std::string value((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
        // A password file usually ends with a newline that is not part of the password, so only
        // the first line counts, without the carriage return of a Windows line ending. With
        // wholeFile the bytes are kept exactly, a final newline included, because a key may be
        // binary.
        if (!wholeFile) {
            value = value.substr(0, value.find('\n'));
            if (!value.empty() && value.back() == '\r') value.pop_back();
        }
        if (value.empty()) fail(where + fileKey, "names an empty file: " + path.string());
        return value;
    }
    if (env) {
        const char* value = std::getenv(env->c_str());
        // A variable set to nothing is treated like one that is not set, so an empty secret is
        // reported here and not taken as a value.
        if (value == nullptr || value[0] == '\0')
            fail(where + envKey, "names a variable that is not set: " + *env);
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

Settings parseSettings(std::string_view textIn, const fs::path& base) {
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next line turns into a SettingsError.
    Json root = Json::parse(textIn, nullptr, false);
    if (root.is_discarded()) throw SettingsError("settings: the file is not valid JSON");
    if (!root.is_object()) throw SettingsError("settings: the file must hold one JSON object");
    static const char* const kTop[] = {"listen",   "public_url",       "data",
                                       "database", "storage",          "limits",
                                       "tls",      "signing_key_file", "signing_key_env"};
    for (const auto& [key, value] : root.items()) {
        bool known = false;
        for (const char* k : kTop) known = known || key == k;
        if (!known) fail(key, "is not a section of the settings (see --help)");
    }
    Settings s;

    const Json* listen = section(root, "listen", {"address", "port"});
    s.listenAddress = text(listen, "listen.", "address");
    if (auto port = number(listen, "listen.", "port", 0, 65535)) s.port = static_cast<int>(*port);

    if (auto url = text(&root, "", "public_url")) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Trailing slashes go afterwards, so that paths such as "/s/" can be appended
        // without doubling them.
        if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0)
            fail("public_url", "must start with https:// or http://");
        if (url->find_first_of(" ?#\t\r\n") != std::string::npos)
            fail("public_url", "must be a plain address");
        while (!url->empty() && url->back() == '/') url->pop_back();
        s.publicUrl = *url;
    }
    if (auto data = text(&root, "", "data")) s.dataDir = pathFrom(*data, base);

    const Json* db = section(root, "database",
                             {"engine", "file", "conninfo", "password_file", "password_env", "connections"});
    if (auto engine = text(db, "database.", "engine")) {
        if (*engine == "sqlite")
            s.database.engine = DatabaseSettings::Engine::sqlite;
        else if (*engine == "postgres" || *engine == "postgresql")
            s.database.engine = DatabaseSettings::Engine::postgres;
        else
            fail("database.engine", "must be \"sqlite\" or \"postgres\"");
    }
    if (auto file = text(db, "database.", "file")) s.database.file = pathFrom(*file, base);
    if (auto conninfo = text(db, "database.", "conninfo")) {
        // libpq allocates both results: the message must go back through PQfreemem and the options
        // through PQconninfoFree. Since fail() throws, what is needed is copied and the memory
        // released before it is called.
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo->c_str(), &error);
        if (options == nullptr) {
            std::string why = error ? error : "out of memory";
            PQfreemem(error);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            fail("database.conninfo", "is not a connection string: " + why);
        }
        // An empty password entry in the string does not count as holding one.
        bool hasPassword = false;
        for (auto* o = options; o->keyword; ++o)
            hasPassword = hasPassword || (std::string(o->keyword) == "password" && o->val && o->val[0]);
        PQconninfoFree(options);
        if (hasPassword)
            fail("database.conninfo",
                 "must not hold the password: name a file (password_file) or a variable "
                 "(password_env) that holds it");
        s.database.conninfo = *conninfo;
    }
    if (auto password = secret(db, "database.", "password_file", "password_env", base, false))
        s.database.password = *password;
    if (auto n = number(db, "database.", "connections", 1, 1024))
        s.database.connections = static_cast<int>(*n);
    // The engine may be left out, which means sqlite, so fields of the other engine are compared
    // with the final choice and refused instead of being ignored.
    bool postgres = s.database.engine == DatabaseSettings::Engine::postgres;
    if (postgres && !s.database.file.empty()) fail("database.file", "is for \"sqlite\" only");
    if (!postgres && (!s.database.conninfo.empty() || !s.database.password.empty()))
        fail("database.conninfo", "and the password are for \"postgres\" only");

    const Json* storage = section(root, "storage", {"kind", "folder", "s3"});
    if (auto folder = text(storage, "storage.", "folder")) s.storage.folder = pathFrom(*folder, base);
    const auto kind = text(storage, "storage.", "kind").value_or("folder");
    // A missing section or kind gives "folder", so reaching the "s3" branch proves that storage is
    // not null.
    if (kind == "s3") {
        if (!storage->contains("s3")) fail("storage.s3", "is needed with \"kind\": \"s3\"");
        try {
            // The S3 parser reports problems as invalid_argument; they are rethrown as
            // SettingsError so that callers have one type to catch.
            s.storage.s3 = parseS3Settings(storage->at("s3"));
        } catch (const std::invalid_argument& e) {
            fail("storage.s3", e.what());
        }
    } else if (kind != "folder") {
        fail("storage.kind", "must be \"folder\" or \"s3\"");
    } else if (storage && storage->contains("s3")) {
        fail("storage.s3", "is for \"kind\": \"s3\" only");
    }

    const Json* limits = section(root, "limits",
                                 {"threads", "part_size", "max_file_size", "upload_ttl_seconds",
                                  "link_lifetime_seconds", "trash_days"});
    auto& l = s.limits;
    if (auto n = number(limits, "limits.", "threads", 4, 1024)) l.threads = static_cast<int>(*n);
    // The upper bounds are 5 GiB for a part and 5 TiB for a file; the 64-bit cast is needed
    // because 5 shifted by 30 already overflows an int.
    if (auto n = number(limits, "limits.", "part_size", 1024, std::int64_t(5) << 30)) l.partSize = *n;
    if (auto n = number(limits, "limits.", "max_file_size", 0, std::int64_t(5) << 40)) l.maxFileSize = *n;
    if (auto n = number(limits, "limits.", "upload_ttl_seconds", 1, std::int64_t(365) * 86400))
        l.uploadTtlSeconds = *n;
    if (auto n = number(limits, "limits.", "link_lifetime_seconds", 60, 7 * 86400))
        l.linkLifetimeSeconds = *n;
    if (auto n = number(limits, "limits.", "trash_days", 1, 3650)) l.trashDays = *n;

    const Json* tls = section(root, "tls", {"behind_proxy", "certificate_file", "key_file"});
    if (tls != nullptr && tls->contains("behind_proxy")) {
        if (!(*tls)["behind_proxy"].is_boolean()) fail("tls.behind_proxy", "must be true or false");
        s.tls.behindProxy = (*tls)["behind_proxy"].get<bool>();
    }
    if (auto cert = text(tls, "tls.", "certificate_file")) s.tls.certificateFile = pathFrom(*cert, base);
    if (auto key = text(tls, "tls.", "key_file")) s.tls.keyFile = pathFrom(*key, base);
    if (!s.tls.certificateFile.empty() || !s.tls.keyFile.empty()) {
        // The listener speaks plain HTTP only; pretending otherwise would send passwords in the clear.
        fail("tls.certificate_file",
             "can't be used: the service does not end TLS itself; put a proxy that "
             "ends TLS in front of it and set tls.behind_proxy and public_url");
    }
    if (s.tls.behindProxy && s.publicUrl.rfind("https://", 0) != 0)
        fail("public_url", "must be the proxy's https:// address when tls.behind_proxy is set");

    if (auto key = secret(&root, "", "signing_key_file", "signing_key_env", base, true)) {
        // The length is that of the raw bytes when the key comes from a file, so a final newline
        // counts towards the 32.
        if (key->size() < 32) fail("signing_key_file", "must hold a secret of at least 32 bytes");
        s.signingKey = *key;
    }
    return s;
}

Settings readSettings(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SettingsError("settings: can't read " + file.string());
    std::string body;
    char buffer[4096];
    // The last read usually comes up short and sets the stream's failure state although it
    // delivered bytes; testing gcount() keeps that tail. The size is checked after each 4096-byte
    // piece, so a huge file is not loaded whole first.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (body.size() > (1 << 20))
            throw SettingsError("settings: " + file.string() + " is larger than 1 MiB");
    }
    // The path is made absolute first because a bare file name has an empty parent, which would
    // leave relative paths unresolved.
    return parseSettings(body, fs::absolute(file).parent_path());
}

}  // namespace zarvo::devservice

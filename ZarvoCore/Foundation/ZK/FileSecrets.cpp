#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"

namespace zarvo {

std::string base64Standard(ZK::ByteView bytes) {
    std::string s = ZK::b64(bytes);
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4 != 0) s.push_back('=');
    return s;
}

std::optional<ZK::Bytes> fromBase64Standard(std::string_view text) {
    if (text.size() % 4 != 0 || text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
    try {
        return ZK::unb64(text);
    } catch (const ZK::Failure&) {
        return std::nullopt;
    }
}

FileSecrets FileSecrets::fresh() {
    return FileSecrets{ZK::random(ZK::fileKeyBytes), ZK::random(ZK::fileNonceBytes)};
}

json::Json FileSecrets::toJson() const {
    json::Json j = json::Json::object();
    j["key"] = base64Standard(key);
    j["nonce"] = base64Standard(nonce);
    return j;
}

FileSecrets FileSecrets::fromJson(const json::Json& value, std::string_view path) {
    const json::Object object(value, std::string(path));
    auto bytes = [&](std::string_view member) {
        auto decoded = fromBase64Standard(object.string(member));
        if (!decoded) throw json::JsonError(object.childPath(member), "not valid base64");
        return std::move(*decoded);
    };
    FileSecrets secrets;
    secrets.key = bytes("key");
    secrets.nonce = bytes("nonce");
    return secrets;
}

}  // namespace zarvo

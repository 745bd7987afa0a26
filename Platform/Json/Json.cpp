/*
 * Wraps nlohmann-json so that parsing, writing and typed reading report their failures as
 * JsonError. Text passes a nesting check before the parser sees it. An Object then looks up keys
 * in the parsed value, and its typed getters hand what they find to the scalar readers along with
 * a path built by childPath, so an error deep in a document names its full position. Objects only
 * point into the document and copy nothing but the path.
 */
#include "Platform/Json/Json.hpp"

#include <fmt/format.h>

namespace zarvo::json {

// The base class is initialized first, so the message is built from both strings before they are
// moved into the members. Path "items[3].size" with problem "required key is null" reads "JSON
// items[3].size: required key is null".
JsonError::JsonError(std::string path, std::string problem)
    : std::runtime_error(path.empty() ? "JSON: " + problem : "JSON " + path + ": " + problem),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

namespace detail {

// Never returns, and callers rely on that: the checks in this code have no else branch and go
// straight on to use the value.
void fail(std::string_view path, std::string problem) {
    throw JsonError(std::string(path), std::move(problem));
}

// Gives only the kind, so an error can say what was found without quoting the content.
std::string kindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::binary:
            return "binary data";
        case Json::value_t::discarded:
            return "nothing";
    }
    return "something else";
}

std::string elementPath(std::string_view path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

}  // namespace detail

namespace {

// The first byte at which arrays and objects nest deeper than `maxDepth`, if any. Brackets
// inside strings do not count; text that is not JSON is left for the parser to refuse.
std::optional<std::size_t> tooDeepAt(std::string_view text) {
    // Arrays and objects share this one count; whether the brackets pair up correctly is not
    // checked here.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so the quote in \" does not end the string. A backslash
            // at the very end just moves the index past the text and ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // Counts before comparing: with a limit of 256, the 256th open bracket passes and
                // the 257th is reported.
                if (++depth > maxDepth) return i;
                break;
            case ']':
            case '}':
                // The count is unsigned, so a stray closing bracket at depth 0 must not lower it:
                // it would wrap to a huge number and the next opening bracket would bring it back
                // to 0.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

Json parse(std::string_view text) {
    // Deep nesting costs stack in every later walk over the value (writing it, comparing it).
    if (auto at = tooDeepAt(text)) throw JsonError({}, fmt::format("nested too deeply (at byte {})", *at));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // The byte offset helps; the parser's own text may quote the document, so it stays out.
        throw JsonError({}, fmt::format("not valid JSON (at byte {})", e.byte));
    } catch (const Json::out_of_range&) {
        // A number past what a double holds ("1e999").
        throw JsonError({}, "a number is out of range");
    } catch (const Json::exception&) {
        // Has to stay the last handler, since the two above catch classes derived from this one.
        throw JsonError({}, "not valid JSON");
    }
}

// The library writes NaN and infinity as null instead of failing, so such a number reads back as
// an absent key.
std::string write(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::type_error&) {
        throw JsonError({}, "a text is not valid UTF-8");
    }
}

// Unlike Json, which sorts its keys, ordered_json writes them in the order they were inserted.
std::string write(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        throw JsonError({}, "a text is not valid UTF-8");
    }
}

std::string writePretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::type_error&) {
        throw JsonError({}, "a text is not valid UTF-8");
    }
}

std::string asString(const Json& value, std::string_view path) {
    if (!value.is_string()) detail::fail(path, "expected a string, found " + detail::kindName(value));
    return value.get<std::string>();
}

bool asBool(const Json& value, std::string_view path) {
    if (!value.is_boolean()) detail::fail(path, "expected a boolean, found " + detail::kindName(value));
    return value.get<bool>();
}

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 comes back as
// 9007199254740992. Use asInt64 where exact values matter.
double asDouble(const Json& value, std::string_view path) {
    if (!value.is_number()) detail::fail(path, "expected a number, found " + detail::kindName(value));
    return value.get<double>();
}

std::int64_t asInt64(const Json& value, std::string_view path) {
    return asInteger<std::int64_t>(value, path);
}

Object::Object(const Json& value, std::string path) : value_(&value), path_(std::move(path)) {
    // Throwing here means a constructed reader does stand over an object, so the lookups need no
    // kind check. The message uses path_ because the parameter has already been moved from.
    if (!value.is_object()) detail::fail(path_, "expected an object, found " + detail::kindName(value));
}

std::string Object::childPath(std::string_view key) const {
    // A key of the top-level object stands alone ("size"); deeper ones are joined by a dot
    // ("items[3].size").
    if (path_.empty()) return std::string(key);
    return fmt::format("{}.{}", path_, key);
}

// Folds absent and null into one nullptr, which the optional getters rest on. The pointer leads
// into the document and is good only while that value lives and is not changed.
const Json* Object::find(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
}

bool Object::has(std::string_view key) const {
    return find(key) != nullptr;
}

const Json& Object::require(std::string_view key) const {
    // Looks the key up itself instead of calling find, which could not tell a missing key from a
    // null one for the message.
    auto it = value_->find(key);
    if (it == value_->end()) detail::fail(childPath(key), "required key is missing");
    if (it->is_null()) detail::fail(childPath(key), "required key is null");
    return *it;
}

std::string Object::string(std::string_view key) const {
    return asString(require(key), childPath(key));
}

bool Object::boolean(std::string_view key) const {
    return asBool(require(key), childPath(key));
}

double Object::number(std::string_view key) const {
    return asDouble(require(key), childPath(key));
}

std::int64_t Object::int64(std::string_view key) const {
    return asInteger<std::int64_t>(require(key), childPath(key));
}

int Object::int32(std::string_view key) const {
    // The range is that of int, so 3000000000 is refused rather than cut down to fit.
    return asInteger<int>(require(key), childPath(key));
}

Object Object::object(std::string_view key) const {
    // The nested reader points into the same document, not at this reader, so it may outlive this
    // one but not the document.
    return Object(require(key), childPath(key));
}

std::optional<std::string> Object::optionalString(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    // A present value of another kind throws rather than reading as none, so a malformed field is
    // not mistaken for one left out.
    return asString(*v, childPath(key));
}

std::optional<bool> Object::optionalBoolean(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asBool(*v, childPath(key));
}

std::optional<double> Object::optionalNumber(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asDouble(*v, childPath(key));
}

std::optional<std::int64_t> Object::optionalInt64(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asInteger<std::int64_t>(*v, childPath(key));
}

std::optional<int> Object::optionalInt32(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asInteger<int>(*v, childPath(key));
}

std::optional<Object> Object::optionalObject(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return Object(*v, childPath(key));
}

std::vector<std::string> Object::stringArray(std::string_view key) const {
    // Null is not skipped inside an array: ["a", null] under "tags" fails at "tags[1]" with
    // "expected a string, found null". An empty array gives an empty vector.
    return array(key, [](const Json& e, const std::string& p) { return asString(e, p); });
}

}  // namespace zarvo::json

/*
 * Feeds literal texts to parse, reads the resulting document through an Object, and compares
 * either the value or the JsonError that comes back. Range, depth and rounding rules are tables of
 * cases looped under SCOPED_TRACE, so a failure names its row. decodeItem serves both as a decoder
 * on its own and as the callback that array and optionalArray run on elements. The last two tests
 * cover date conversion, first on bare numbers and then through the fields of an Object.
 */
#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::json {
namespace {

struct Item {
    std::string id;
    std::int64_t size;
    std::optional<std::string> note;
};

// The path is the prefix that errors put before the key: with "item" a bad id is reported as
// "item.id", and array passes "items[1]" for the second element. Braced initialisation runs left
// to right, so id is read, and fails, before size.
Item decodeItem(const Json& value, const std::string& path) {
    Object o(value, path);
    return Item{o.string("id"), o.int64("size"), o.optionalString("note")};
}

struct IntCase {
    const char* json;
    bool accepted;
    std::int64_t value;
};

// The numeric value decides, not the spelling: 1.2e1 reads as 12 while 12.5 is refused. The edges
// need exact integers, because 9223372036854775807 and 9223372036854775808 are the same number
// once rounded to a double, yet the first must be accepted and the second refused.
TEST(JsonTest, Int64FieldAcceptsOnlyExactIntegersInRange) {
    const IntCase cases[] = {
        {R"({"n":12})", true, 12},
        {R"({"n":12.0})", true, 12},
        {R"({"n":-12.0})", true, -12},
        {R"({"n":1.2e1})", true, 12},
        {R"({"n":12.5})", false, 0},
        {R"({"n":-0.5})", false, 0},
        {R"({"n":9223372036854775807})", true, INT64_MAX},
        {R"({"n":-9223372036854775808})", true, INT64_MIN},
        {R"({"n":9223372036854775808})", false, 0},
        {R"({"n":-9223372036854775809})", false, 0},
        {R"({"n":1e19})", false, 0},
        {R"({"n":1e300})", false, 0},
        {R"({"n":"12"})", false, 0},
        {R"({"n":true})", false, 0},
        {R"({"n":null})", false, 0},
        {R"({})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Every row is valid JSON, so parse must succeed even for the refused ones; the refusal
        // has to come from int64.
        const Json doc = parse(c.json);
        Object o(doc);
        if (c.accepted) {
            EXPECT_EQ(o.int64("n"), c.value);
        } else {
            EXPECT_THROW(o.int64("n"), JsonError);
        }
    }
}

TEST(JsonTest, Int32FieldRefusesValuesPastItsRange) {
    // These numbers all fit in 64 bits, so the text parses and the range check is int32's own. A
    // bare narrowing would typically turn 2147483648 into -2147483648.
    const Json doc = parse(R"({"a":2147483647,"b":2147483648,"c":-2147483649})");
    Object o(doc);
    EXPECT_EQ(o.int32("a"), 2147483647);
    EXPECT_THROW(o.int32("b"), JsonError);
    EXPECT_THROW(o.int32("c"), JsonError);
}

TEST(JsonTest, RequiredAndOptionalFields) {
    const Json doc = parse(R"({"id":"a","size":3,"note":null,"unknown":[1,2]})");
    Item item = decodeItem(doc, "item");
    EXPECT_EQ(item.id, "a");
    EXPECT_EQ(item.size, 3);
    EXPECT_FALSE(item.note.has_value());  // null reads as none; the unknown key is ignored

    const Json nullRequired = parse(R"({"id":null,"size":3})");
    // A try block stands here in place of EXPECT_THROW because the path and the problem text are
    // checked too.
    try {
        decodeItem(nullRequired, "item");
        FAIL() << "a null required field was accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "item.id");
        EXPECT_EQ(e.problem(), "required key is null");
    }

    // An optional field of the wrong kind is still an error.
    EXPECT_THROW(decodeItem(parse(R"({"id":"a","size":3,"note":5})"), ""), JsonError);
}

TEST(JsonTest, OneBadElementFailsTheWholeArray) {
    // Elements count from zero, so the 2.5 in the item with id "b" is reported at items[1].size.
    // The sound elements around it are not returned.
    const Json doc = parse(R"({"items":[{"id":"a","size":1},{"id":"b","size":2.5},{"id":"c","size":3}]})");
    Object o(doc);
    try {
        o.array("items", decodeItem);
        FAIL() << "a bad element was accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "items[1].size");
    }
    const Json good = parse(R"({"items":[{"id":"a","size":1},{"id":"c","size":3}]})");
    EXPECT_EQ(Object(good).array("items", decodeItem).size(), 2u);
    EXPECT_FALSE(Object(good).optionalArray("missing", decodeItem).has_value());
}

TEST(JsonTest, ErrorsNeverQuoteTheValue) {
    const Json doc = parse(R"({"token":12345678,"name":"secret-name.pdf"})");
    try {
        Object(doc).string("token");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()).find("12345678"), std::string::npos);
    }
    try {
        // The comma before the closing brace breaks the text right after the name, where a parser
        // message that quotes nearby input would carry it.
        parse(R"({"name":"secret-name.pdf",})");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
}

TEST(JsonTest, ParseRefusesBrokenTextAndBadUtf8) {
    EXPECT_THROW(parse("{"), JsonError);
    EXPECT_THROW(parse(""), JsonError);
    // The byte 0xff occurs in no valid UTF-8. An ordinary literal is needed, since a raw string
    // would keep the backslash and letters as they stand.
    EXPECT_THROW(parse("{\"a\":\"\xff\"}"), JsonError);
    const Json array = parse("[1]");
    // The array itself parses, so it is Object that refuses it. The braces matter: with
    // parentheses the statement would declare a variable named array.
    EXPECT_THROW(Object{array}, JsonError);
}

TEST(JsonTest, ParseRefusesNumbersPastADoubleAndDeepNestingAsItsOwnError) {
    // The limit is inclusive: maxDepth nested arrays are accepted, one more is refused.
    const std::string deepest = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    const std::string tooDeep = std::string(maxDepth + 1, '[') + std::string(maxDepth + 1, ']');
    const std::string deepObjects = [] {
        std::string s;
        // With <= the loop runs maxDepth + 1 times, one object deeper than allowed.
        for (std::size_t i = 0; i <= maxDepth; ++i) s += R"({"a":)";
        s += "1";
        for (std::size_t i = 0; i <= maxDepth; ++i) s += "}";
        return s;
    }();
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // The row with brackets inside a string holds more of them than the limit permits, so a depth
    // count that did not skip strings would refuse it. The long unclosed row must fail as a
    // JsonError too, not by exhausting the stack.
    const Case cases[] = {
        {"a number past a double", R"({"size":1e999})", false},
        {"a negative one", "[-1e999]", false},
        {"a bare one", "1E400", false},
        {"the largest double", "1.7976931348623157e308", true},
        {"nesting at the limit", deepest, true},
        {"arrays one deeper", tooDeep, false},
        {"objects one deeper", deepObjects, false},
        {"brackets inside strings do not nest", R"({"a":")" + tooDeep + R"(\"["})", true},
        {"a very deep unclosed text", std::string(100000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_NO_THROW(parse(c.text));
        } else {
            // Callers catch JsonError only: the library's own exceptions must not escape.
            try {
                parse(c.text);
                // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave
                // the test.
                ADD_FAILURE() << "accepted";
            } catch (const JsonError&) {
            } catch (const std::exception& e) {
                ADD_FAILURE() << "escaped as " << e.what();
            }
        }
    }
}

TEST(JsonTest, WritesCompactlyAndLeavesOutAbsentOptionals) {
    Json j = Json::object();
    // The number needs more than 32 bits, so a truncation on the way to the text would show.
    j["maxBytes"] = std::int64_t{10737418240};
    setOptional(j, "note", std::optional<std::string>());
    EXPECT_EQ(write(j), R"({"maxBytes":10737418240})");
    EXPECT_EQ(write(Json::object()), "{}");
    Json bad = Json::object();
    // Storing the bad byte is accepted; UTF-8 is checked when the text is written, so only write
    // stands inside the check.
    bad["name"] = std::string("\xff");
    EXPECT_THROW(write(bad), JsonError);
}

TEST(JsonDatesTest, MillisecondsRoundHalvesAwayFromZero) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t nanos;
        std::int64_t millis;
    };
    // 1'500'000 ns is 1.5 ms and gives 2, and its negative gives -2; plain integer division would
    // give 1 and -1.
    const Case cases[] = {
        {0, 0},           {1'500'000, 2},   {1'499'999, 1},
        {-1'500'000, -2}, {-1'499'999, -1}, {1'700'000'000'123'500'000, 1'700'000'000'124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanos);
        EXPECT_EQ(millisFromDate(Date(nanoseconds(c.nanos))), c.millis);
    }
    EXPECT_EQ(dateFromMillis(1'700'000'000'123), Date(std::chrono::milliseconds(1'700'000'000'123)));
}

TEST(JsonDatesTest, ReferenceSecondsCountFrom2001) {
    // 978307200 seconds are the 11323 days from the start of 1970 to the start of 2001, which is
    // why the same number negated gives Date() below.
    const Date start2001 = Date(std::chrono::seconds(978307200));
    EXPECT_DOUBLE_EQ(referenceSecondsFromDate(start2001), 0.0);
    EXPECT_DOUBLE_EQ(referenceSecondsFromDate(start2001 + std::chrono::milliseconds(1500)), 1.5);
    EXPECT_EQ(dateFromReferenceSeconds(-978307200.0), Date());
    // A value too large for a Date comes back empty here, while requireReferenceDate turns the
    // same value into a JsonError.
    EXPECT_FALSE(dateFromReferenceSeconds(1e300).has_value());

    // The same 1.5 is valid as seconds under "at" but refused under "frac", because milliseconds
    // must be whole.
    const Json doc = parse(R"({"at":1.5,"ms":1700000000123,"bad":1e300,"frac":1.5})");
    Object o(doc);
    EXPECT_EQ(requireReferenceDate(o, "at"), start2001 + std::chrono::milliseconds(1500));
    EXPECT_EQ(requireMillisDate(o, "ms"), dateFromMillis(1700000000123));
    EXPECT_THROW(requireReferenceDate(o, "bad"), JsonError);
    EXPECT_THROW(requireMillisDate(o, "frac"), JsonError);
    EXPECT_FALSE(optionalMillisDate(o, "missing").has_value());
}

}  // namespace
}  // namespace zarvo::json

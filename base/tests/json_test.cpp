/*
 * Checks JSON reading and writing along two routes: text parsed into a tree of values, and text
 * read straight into a C++ type through its list of fields. Several tests feed the same text to
 * both and demand the same error message, so a change to one route must be matched in the other.
 * Two small structs with their field lists cover required, optional, defaulted and omitted fields.
 * Other tests pin down number ranges, nesting depth, escaping and the memory budget of a reader.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <array>

namespace json = quillmere::base::json;
using json::Value;

namespace {

struct Inner {
    std::string name;
    std::string note;
    std::vector<std::string> tags;
};

struct Outer {
    std::uint64_t seq = 0;
    std::int64_t when = 0;
    std::uint16_t small = 0;
    std::optional<std::string> maybe;
    bool flag = true;
    Inner inner;
};

}  // namespace

// Position in the tuple gives the writing order and the place in array form. A field without a
// mark is required, In::Default may be missing but not null, and Out::IfNotEmpty leaves an empty
// list out. The specializations have to stand outside the unnamed namespace.
template <>
struct json::Record<Inner> {
    QM_RECORD(Inner);
    static constexpr auto fields = std::tuple{
        field("name", &Inner::name),
        field("note", &Inner::note, In::Default),
        field("tags", &Inner::tags, In::Default, Out::IfNotEmpty),
    };
};

// In::Optional takes both a missing key and null, unlike In::Default. The integer types differ so
// that each range check can be tested apart.
template <>
struct json::Record<Outer> {
    QM_RECORD(Outer);
    static constexpr auto fields = std::tuple{
        field("seq", &Outer::seq),
        field("when", &Outer::when),
        field("small", &Outer::small),
        field("maybe", &Outer::maybe, In::Optional, Out::IfPresent),
        field("flag", &Outer::flag, In::Default),
        field("inner", &Outer::inner),
    };
};

TEST(JsonParse, KeepsOrderDuplicatesAndIntegerKinds) {
    // Neither sorting nor merging is allowed: both b entries stay, at 0 and 2.
    auto v = json::parse(R"( {"b":1,"a":-2,"b":18446744073709551615,"c":1.0,"d":9223372036854775807} )");
    ASSERT_TRUE(v) << v.error().message();
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(o[2].first, "b");
    EXPECT_EQ(o[1].second.as_int(), -2);
    EXPECT_EQ(o[2].second.as_uint(), UINT64_MAX);
    EXPECT_EQ(o[3].second.kind(), Value::Kind::Double);
    EXPECT_EQ(o[4].second.as_int(), INT64_MAX);
    // This is 2^64, one past the largest unsigned value, so it becomes a double instead of
    // failing.
    auto big = json::parse("18446744073709551616");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind(), Value::Kind::Double);
    auto neg = json::parse("-9223372036854775808");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->as_int(), INT64_MIN);
}

TEST(JsonParse, Errors) {
    struct Case {
        const char* text;
        const char* prefix;
    } cases[] = {
        {"{} {}", "trailing characters"},
        {"{}x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"{\"a\":", "EOF while parsing a value"},
        {"[1,]", "expected value"},
        {"\"\xff\"", "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_TRUE(v.error().message().starts_with(c.prefix)) << c.text << " -> " << v.error().message();
    }
}

TEST(JsonParse, TextReaderFailsWhereTheParserDoes) {
    // Malformed text: the reader's one pass finds the parser's fault, with its
    // text and place, also where a record's field went wrong before it.
    const std::string_view cases[] = {
        "", "  ", "x", "[1,]", "[1 2]", "{,}", "{1:2}", R"({"a" 1})", R"({"a":1,})", R"({"a":1,"b"})", R"({"a":1])",
        "[1}", "[1]]", "01", "-01", "[01]", "-", "-a", "1.", "[1.", "1.e5", "1e", "1e+", "[1e", ".5", "+1", "[1.5.5]",
        "tru", "trux", "[t]", "[tr]", R"({"a":tru})", R"({"a":tr})", "[nulls]", "\"abc", "\"\\", "\"ab\x01\"",
        "\"\\q\"", "\"\\u12x4\"", "\"\\u00", "\"\\ud800\"", "\"\\ud800a\"", "\"\\ud800\\n\"",
        "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\ud800\\udc0x\"", "\"\xff\"", "\"a\xe4\xb8\"",
        "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe4\xb8", "\"\xe4" "A",
        "\"\\\xf1\"", "\"\xc3\\q\"", "[1,\xc3\xa9]", "{}\xff", R"({"seq":"x","when":[1,]})",
        R"({"seq":1,"seq":2,"z":"\u12"})", "[1e2147483648]", std::string_view("\"a\0b\"", 5),
    };
    for (std::string_view text : cases) {
        auto tree = json::parse(text);
        ASSERT_FALSE(tree) << text;
        auto direct = json::from_json<Value>(text);
        ASSERT_FALSE(direct) << text;
        EXPECT_EQ(direct.error().message(), tree.error().message()) << text;
        // A fault in the syntax wins over one in the fields. With seq set to "x" and [1,] after
        // it, the wrong type is met first, yet the message must be about the malformed list.
        auto record = json::from_json<Outer>(text);
        ASSERT_FALSE(record) << text;
        EXPECT_EQ(record.error().message(), tree.error().message()) << text;
    }
}

TEST(JsonParse, NestingLimit) {
    // n opening and n closing brackets, so n is the depth: 127 is read, 128 is refused.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(json::parse(nested(127)));
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().message().starts_with("recursion limit exceeded")) << deep.error().message();
}

TEST(JsonWrite, EscapingCompactAndPretty) {
    std::string s;
    json::write_escaped(s, std::string("a\"b\\c\t\n\b\f\r\x1f\x7f/中", 16));
    EXPECT_EQ(s, "\"a\\\"b\\\\c\\t\\n\\b\\f\\r\\u001f\x7f/中\"");
    // Long plain runs are skipped word-wise; specials past them must still be caught.
    for (std::size_t pos = 0; pos < 20; ++pos) {
        for (char special : {'"', '\\', '\x01', '\x1f'}) {
            // Each special byte is tried at all 20 places of a plain run, so that every offset
            // within a word is met, and the result must parse back to the input.
            std::string in(20, 'x');
            in[pos] = special;
            std::string got;
            json::write_escaped(got, in + "\xe4\xb8\xad");
            auto back = json::parse(got);
            ASSERT_TRUE(back) << got;
            EXPECT_EQ(back->as_string(), in + "\xe4\xb8\xad");
        }
    }
    auto v = json::parse(R"({"a":[1,{"b":null}],"c":{},"d":[],"e":-1.5})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_string(*v), R"({"a":[1,{"b":null}],"c":{},"d":[],"e":-1.5})");
    // Two spaces per level, while an empty object or list stays closed on one line.
    EXPECT_EQ(json::to_pretty_string(*v),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": -1.5\n}");
}

TEST(JsonRecord, WritesDeclarationOrderWithOmissions) {
    Outer o;
    o.seq = 7;
    o.when = -3;
    o.inner.name = "x";
    // maybe and the empty tags are left out, but note is written as an empty string and small as
    // 0, since they have no Out mark.
    EXPECT_EQ(json::to_json(o), R"({"seq":7,"when":-3,"small":0,"flag":true,"inner":{"name":"x","note":""}})");
    o.maybe = "m";
    o.inner.tags = {"t"};
    EXPECT_EQ(json::to_json(o),
              R"({"seq":7,"when":-3,"small":0,"maybe":"m","flag":true,"inner":{"name":"x","note":"","tags":["t"]}})");
}

TEST(JsonRecord, ReadObjectAndArrayForms) {
    // In array form the position picks the field: ["x"] is enough for Inner because the rest have
    // defaults. Unknown keys may repeat, declared ones may not. Of several missing fields the
    // first declared is named, so {"when":1} complains about seq.
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"inner":{"name":"x"},"small":65535,"when":-1,"seq":18446744073709551615,"zzz":[{"a":1}],"zzz":2})", nullptr},
        {R"({"seq":1,"when":1,"small":1,"inner":["x"],"maybe":null})", nullptr},
        {R"([1,2,3])", "invalid length 3, expected struct Outer with 6 elements"},
        {R"([1,2,3,null,true,["x"],9])", "invalid length 7, expected fewer elements in array"},
        {R"({"seq":1,"seq":2})", "duplicate field `seq`"},
        {R"({"seq":1,"when":1,"small":1})", "missing field `inner`"},
        {R"({"when":1})", "missing field `seq`"},
        {R"({"seq":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"seq":1,"when":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"seq":1,"when":1,"small":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"seq":1,"when":1,"small":8.0})", "invalid type: floating point `8.0`, expected u16"},
        {R"({"seq":1,"when":1,"small":1,"flag":null,"inner":["x"]})", "invalid type: null, expected a boolean"},
        {R"({"seq":1,"when":1,"small":1,"inner":{"name":"x","tags":null}})", "invalid type: null, expected a sequence"},
        {R"({"seq":1,"when":1,"small":1,"inner":"x"})", "invalid type: string \"x\", expected struct Inner"},
        {R"({"seq":1,"when":1,"small":1,"inner":{"name":5}})", "invalid type: integer `5`, expected a string"},
        {R"(true)", "invalid type: boolean `true`, expected struct Outer"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Outer>(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().message();
        }
    }
    // flag starts as true, so false can only come from the text; null leaves maybe empty.
    auto r = json::from_json<Outer>(R"([1,2,3,null,false,{"name":"n","tags":["a","b"]}])");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->maybe);
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->inner.tags.size(), 2u);
}


TEST(JsonParse, NumbersExactAndInRange) {
    // Read exactly and written back unchanged, on both reading paths.
    for (std::string_view text : {"5.5555155555555556e+104", "0.1", "1.7976931348623157e+308", "5e-324", "-0.0"}) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        // Comparing text, not values, also catches a lost sign in -0.0, which compares equal to
        // 0.0.
        EXPECT_EQ(json::to_string(*v), text);
        auto direct = json::from_json<Value>(text);
        ASSERT_TRUE(direct) << text;
        EXPECT_EQ(json::to_string(*direct), text);
    }
    // Too large for a double: malformed where it is kept, never infinity
    // written back as null.
    for (std::string_view text : {"1e309", "-1.8e308", "[0,1e400]", R"({"a":{"b":123456789e301}})"}) {
        auto v = json::parse(text);
        ASSERT_FALSE(v) << text;
        EXPECT_TRUE(v.error().message().starts_with("number out of range")) << v.error().message();
        EXPECT_FALSE(json::check(text)) << text;
        auto direct = json::from_json<Value>(text);
        ASSERT_FALSE(direct) << text;
        EXPECT_EQ(direct.error().message(), v.error().message());
    }
    // A record reads past one under a key it does not declare, and fails on one it does.
    EXPECT_TRUE(json::from_json<Inner>(R"({"x":[1e400,{"y":-1e309}],"name":"n","z":1e99999999999})"));
    auto declared = json::from_json<Outer>(R"({"seq":1e400})");
    ASSERT_FALSE(declared);
    // The number fills columns 8 to 12, so 13 is the place just after it.
    EXPECT_EQ(declared.error().message(), "number out of range at line 1 column 13");
    // Too small: the correctly rounded result, zero.
    EXPECT_EQ(json::parse("1e-400")->as_double(), 0.0);
    // Integers past both ranges stay doubles, as before.
    EXPECT_EQ(json::parse("-9223372036854775809")->kind(), Value::Kind::Double);
}

TEST(JsonRecord, TextReaderSkipsUndeclaredAndChargesWhatItKeeps) {
    // An undeclared key with a large value costs nothing: even a budget of
    // zero reads the record.
    std::string text = R"({"name":"n","junk":[)";
    // Each string holds an escaped quote followed by brackets. A skip that counted brackets inside
    // strings, or ended at the escaped quote, would lose its place. The 0 added next completes the
    // list after the last comma.
    for (int i = 0; i < 10000; ++i) text += R"({"k":"\"]}[{"},)";
    text += R"(0],"tags":["a","b"]})";
    // Room for exactly two list elements, one per tag: the 10000 skipped entries and the short
    // texts cost nothing.
    json::TextReader tight(text, 2 * sizeof(std::string));
    auto r = json::Codec<Inner>::read(tight);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    // What the record keeps is charged: one byte short of the list fails.
    json::TextReader short_by_one(text, 2 * sizeof(std::string) - 1);
    auto over = json::Codec<Inner>::read(short_by_one);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().starts_with("value too large to read")) << over.error().message();
    // Long texts are charged too; short ones live inside the string itself.
    std::string long_name = R"({"name":")" + std::string(100, 'x') + R"("})";
    // A text of 100 characters is charged 101, its length plus one, so 100 fails and 101 passes.
    json::TextReader small(long_name, 100);
    EXPECT_FALSE(json::Codec<Inner>::read(small));
    json::TextReader enough(long_name, 101);
    EXPECT_TRUE(json::Codec<Inner>::read(enough));
}

TEST(JsonRecord, TextReaderFindsTheEndOfStringsWithEscapes) {
    // The string's end decides where the next key starts: a wrong end shows
    // as a wrong name or lost tags.
    struct Case {
        const char* raw;
        std::string name;
    };
    // In the fourth case three backslashes precede a quote: the first two form a pair and the
    // third escapes the quote, so the string goes on to y.
    const Case cases[] = {
        {R"(plain)", "plain"},
        {R"(ends in a backslash\\)", "ends in a backslash\\"},
        {R"(\")", "\""},
        {R"(x\\\"y)", "x\\\"y"},
        {R"(\u00e9\n)", "\u00e9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // The same raw text goes under a declared and an undeclared key, so both keeping and
        // skipping a string must find its end before tags can be read.
        const std::string text = std::string(R"({"name":")") + c.raw + R"(","skip":")" + c.raw + R"(","tags":["a"]})";
        json::TextReader reader(text, 1 << 16);
        auto r = json::Codec<Inner>::read(reader);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->tags, std::vector<std::string>{"a"});
    }
}

TEST(JsonErrors, LongTextsAreCutInMessages) {
    std::string text = "\"" + std::string(1000, 'x') + "\"";
    auto r = json::from_json<std::uint8_t>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: string \"" + std::string(64, 'x') + "\"…, expected u8");
    // Reading from a parsed tree must cut and word the message the same way, with 64 of the 1000
    // characters kept.
    EXPECT_EQ(json::from_value<std::uint8_t>(*json::parse(text)).error().message(), r.error().message());
}

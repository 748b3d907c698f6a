#include <gtest/gtest.h>

#include <set>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

using namespace quillmere::base;

TEST(Unicode, DecodeAndWhiteSpace) {
    std::string s = "a中\xF0\x9F\x98\x80\xFF";
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(s, i), U'a');
    EXPECT_EQ(next_code_point(s, i), U'中');
    EXPECT_EQ(next_code_point(s, i), char32_t(0x1F600));
    EXPECT_EQ(next_code_point(s, i), kReplacementChar);
    EXPECT_EQ(i, s.size());
    std::size_t j = s.size() - 1;
    EXPECT_EQ(prev_code_point(s, j), char32_t(0x1F600));
    EXPECT_FALSE(is_valid_utf8(s));
    EXPECT_TRUE(is_valid_utf8("中\xEF\xBF\xBD"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(trim_white_space("\u3000 \t名字\u00a0\u2028"), "名字");
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");
    EXPECT_FALSE(is_white_space(0x1C));
    EXPECT_TRUE(is_white_space(0x85));
    EXPECT_EQ(count_code_points("ab中😀"), 4u);
}

// One U+FFFD per maximal ill-formed subpart, valid text passes unchanged.
TEST(Unicode, LossyDecoding) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a中😀", "a中😀"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE4\xB8", r},                       // truncated at the end: one
        {"\xE4\xB8x", r + "x"},                // cut short by a valid byte
        {"\xF0\x9F\x98", r},                   // three of four bytes
        {"\xC0\xAF", r + r},                   // an overlong lead is never valid
        {"\xED\xA0\x80", r + r + r},           // surrogate: second byte out of range
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\x80", r + r},                   // lone continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Encoding, HexAndBase64Url) {
    Bytes b{0x00, 0xfb, 0xff, 0x10};
    EXPECT_EQ(to_hex(b), "00fbff10");
    EXPECT_EQ(*from_hex("00FBff10"), b);
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.encoded);
        auto d = base64url_decode(c.encoded);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    }
    for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zh", "Zm+v", "Zm/v", "Zm v", "Zm9\n"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

TEST(Random, UuidFormsAndBoundedDraws) {
    auto u = Uuid::new_v4();
    auto h = u.hyphenated();
    ASSERT_EQ(h.size(), 36u);
    EXPECT_EQ(h[8], '-');
    EXPECT_EQ(h[14], '4');
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    EXPECT_EQ(u.simple().size(), 32u);
    EXPECT_NE(Uuid::new_v4().simple(), u.simple());
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto x = random_below(3);
        ASSERT_LT(x, 3u);
        seen.insert(x);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Clock, FixedClockAndFloorOfNegativeMillis) {
    {
        FixedClock fixed(1'700'000'000'123);
        EXPECT_EQ(unix_seconds(), 1'700'000'000);
        EXPECT_EQ(unix_millis(), 1'700'000'000'123);
        fixed.set_millis(-1);
        EXPECT_EQ(unix_seconds(), -1);
    }
    EXPECT_GT(unix_seconds(), 1'700'000'000);
}

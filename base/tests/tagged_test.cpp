#include "base/tagged.hpp"

#include <gtest/gtest.h>

#include "base/debug.hpp"

namespace base = quillmere::base;
namespace json = quillmere::base::json;

namespace {

struct Pet {
    struct Cat {
        int lives = 9;
    };
    struct Dog {
        std::string name;
    };
#define QM_PET_KINDS(X) X(Cat, "cat") X(Dog, "dog")
    QM_TAGGED_UNION(Pet, QM_PET_KINDS)
};

// The check itself: a missing, empty or repeated tag is refused.
using Two = std::variant<int, long>;
static_assert(base::tags_agree<Two>(std::array<std::string_view, 2>{"a", "b"}));
static_assert(!base::tags_agree<Two>(std::array<std::string_view, 1>{"a"}));
static_assert(!base::tags_agree<Two>(std::array<std::string_view, 2>{"a", ""}));
static_assert(!base::tags_agree<Two>(std::array<std::string_view, 2>{"a", "a"}));
static_assert(std::is_same_v<Pet::Body, std::variant<Pet::Cat, Pet::Dog>>);

#define QM_TEST_SIZES(X) X(Small, "small") X(ExtraLarge, "extra_large")
enum class Size : std::uint8_t { QM_ENUM_VALUES(QM_TEST_SIZES) };

// The string enum's checks: a missing or repeated name, or values declared
// apart from their list, are refused.
static_assert(json::names_distinct(std::array<std::string_view, 2>{"a", "b"}));
static_assert(!json::names_distinct(std::array<std::string_view, 2>{"a", ""}));
static_assert(!json::names_distinct(std::array<std::string_view, 3>{"a", "b", "a"}));
enum class Reordered : std::uint8_t { B, A };
static_assert(!json::values_in_order(std::array{Reordered::A, Reordered::B}));
enum class Numbered : std::uint8_t { A = 1, B };
static_assert(!json::values_in_order(std::array{Numbered::A, Numbered::B}));

}  // namespace

namespace quillmere::base::json {
QM_STRING_ENUM(Size, QM_TEST_SIZES);
}
static_assert(json::Enum<Size>::names == std::array<std::string_view, 2>{"small", "extra_large"});
static_assert(json::Enum<Size>::debug_names == std::array<std::string_view, 2>{"Small", "ExtraLarge"});

template <>
struct json::Record<Pet::Cat> {
    QM_RECORD(Cat);
    static constexpr auto fields = std::tuple{field("lives", &Pet::Cat::lives)};
};
template <>
struct json::Record<Pet::Dog> {
    QM_RECORD(Dog);
    static constexpr auto fields = std::tuple{field("name", &Pet::Dog::name)};
};

TEST(TaggedUnion, TagsWriterAndLookUp) {
    Pet dog = Pet::Dog{"rex"};
    EXPECT_EQ(dog.tag(), "dog");
    ASSERT_TRUE(dog.get_if<Pet::Dog>());
    EXPECT_FALSE(dog.is<Pet::Cat>());
    std::string out;
    json::Writer w(out);
    base::write_tagged(w, "kind", dog);
    EXPECT_EQ(out, R"({"kind":"dog","name":"rex"})");

    EXPECT_EQ(*base::tag_index(Pet::kTags, "cat"), 0u);
    auto unknown = base::tag_index(Pet::kTags, "cow");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown variant `cow`, expected `cat` or `dog`");
}

TEST(StringEnum, NamesReadWriteAndDebugText) {
    EXPECT_EQ(json::to_json(Size::ExtraLarge), R"("extra_large")");
    EXPECT_EQ(*json::from_json<Size>(R"("small")"), Size::Small);
    EXPECT_EQ(*json::from_json<Size>(R"({"extra_large":null})"), Size::ExtraLarge);
    auto unknown = json::from_json<Size>(R"("huge")");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown variant `huge`, expected `small` or `extra_large`");
    EXPECT_EQ(base::debug_string(Size::ExtraLarge), "ExtraLarge");
    // A number that names no value (only a cast makes one) has no name rather
    // than one read from past the end.
    EXPECT_EQ(json::enum_entry(json::Enum<Size>::names, static_cast<Size>(2)), "");
}

TEST(ErrorKind, SetWhereMadeAndKeptThroughContext) {
    const base::Error plain("no luck");
    EXPECT_TRUE(plain.is(base::ErrorKind::Other));
    base::Result<int> timed = base::fail(base::ErrorKind::TimedOut, "timed out");
    auto wrapped = base::with_context(std::move(timed), "connect");
    EXPECT_EQ(wrapped.error().message(), "connect");
    EXPECT_TRUE(wrapped.error().is(base::ErrorKind::TimedOut));
    EXPECT_EQ(wrapped.error().chain(), "connect: timed out");
    // The kind is what code branches on; the same text made elsewhere is not that kind.
    EXPECT_FALSE(base::Error("timed out").is(base::ErrorKind::TimedOut));
}

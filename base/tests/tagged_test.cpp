#include "base/tagged.hpp"

#include <gtest/gtest.h>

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

}  // namespace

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

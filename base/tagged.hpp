#pragma once
// Tagged unions written as one list. A list macro names each kind once, with
// its tag, in order:
//
//   #define QM_PET_KINDS(X) X(Cat, "cat") X(Dog, "dog")
//
// and QM_TAGGED_UNION(Pet, QM_PET_KINDS) inside the class (after the kinds)
// expands it into the std::variant `Body`, the tag array `kTags` indexed like
// it, and the members every such union has. Kinds and tags come from the same
// list, so they cannot drift apart; a compile-time check refuses a list whose
// tags are missing, empty or repeated.
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quillmere::base {

namespace detail {
// The list expands to "void, A, B, ..." so that no kind needs a comma of its own.
template <class Void, class... Kinds>
struct TaggedVariant {
    using type = std::variant<Kinds...>;
};
}  // namespace detail

#define QM_TAGGED_KIND_(Kind, tag) , Kind
#define QM_TAGGED_TAG_(Kind, tag) std::string_view{tag},

// The std::variant of the list's kinds, in list order.
#define QM_TAGGED_VARIANT(LIST) ::quillmere::base::detail::TaggedVariant<void LIST(QM_TAGGED_KIND_)>::type
// The list's tags, indexed like the variant.
#define QM_TAGGED_TAGS(LIST) std::array{LIST(QM_TAGGED_TAG_)}

// One tag per alternative, none empty, none twice.
template <class Body, std::size_t N>
constexpr bool tags_agree(const std::array<std::string_view, N>& tags) {
    return N == std::variant_size_v<Body> && json::names_distinct(tags);
}

// The members of a tagged union `Self` made from `LIST`: the body, a
// constructor from any of its kinds, tag(), get_if<K>() and is<K>().
#define QM_TAGGED_UNION(Self, LIST)                                                                        \
    using Body = QM_TAGGED_VARIANT(LIST);                                                                  \
    static constexpr auto kTags = QM_TAGGED_TAGS(LIST);                                                    \
    static_assert(::quillmere::base::tags_agree<Body>(kTags), "every kind of " #Self " needs its own tag"); \
                                                                                                           \
    template <class K>                                                                                     \
        requires std::is_constructible_v<Body, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Self>)     \
    Self(K&& kind) : body(std::forward<K>(kind)) {}                                                        \
                                                                                                           \
    Body body;                                                                                             \
                                                                                                           \
    std::string_view tag() const { return kTags[body.index()]; }                                           \
    template <class K>                                                                                     \
    const K* get_if() const {                                                                              \
        return std::get_if<K>(&body);                                                                      \
    }                                                                                                      \
    template <class K>                                                                                     \
    bool is() const {                                                                                      \
        return std::holds_alternative<K>(body);                                                            \
    }

// The index of a tag read from outside, or serde's unknown-variant error.
template <std::size_t N>
Result<std::size_t> tag_index(const std::array<std::string_view, N>& tags, std::string_view tag) {
    for (std::size_t i = 0; i < N; ++i) {
        if (tags[i] == tag) return i;
    }
    return std::unexpected(json::unknown_variant(tag, tags));
}

// Writes a tagged union as one object: the tag under `tag_key` first, then
// the fields of what `fields_of` gives for the kind (the kind itself unless
// it carries a record of its own).
template <class Union, class FieldsOf>
void write_tagged(json::Writer& w, std::string_view tag_key, const Union& u, FieldsOf&& fields_of) {
    w.begin_object();
    w.key(tag_key);
    w.string(u.tag());
    std::visit([&](const auto& kind) { json::write_fields(w, fields_of(kind)); }, u.body);
    w.end_object();
}

template <class Union>
void write_tagged(json::Writer& w, std::string_view tag_key, const Union& u) {
    write_tagged(w, tag_key, u, [](const auto& kind) -> const auto& { return kind; });
}

}  // namespace quillmere::base

#pragma once
// JSON value model, parser, writers and the record reader.
//
// The value model keeps object members in their order, duplicates included,
// and integers exactly (i64 and u64 ranges apart from fractions/exponents),
// because the record reader must report duplicate keys and exact widths.
#include <array>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quillmere::base::json {

class Value;
// At namespace scope, ahead of the Array and Object aliases: g++ -Wshadow takes
// a scoped enumerator declared after them for a shadowing declaration.
enum class ValueKind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
enum class TextKind : std::uint8_t { Null, Bool, Number, String, Array, Object };
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
public:
    using Kind = ValueKind;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::int64_t i) : v_(i) {}
    // Non-negative values that fit i64 are held as Int so equal numbers compare equal.
    Value(std::uint64_t u) {
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) v_ = static_cast<std::int64_t>(u);
        else v_ = u;
    }
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
    bool is_number() const noexcept { return is_integer() || kind() == Kind::Double; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // An integer in the u64 or i64 range, if this is one.
    std::optional<std::uint64_t> to_u64() const;
    std::optional<std::int64_t> to_i64() const;

    // First member with this key (objects only), or null.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

inline constexpr unsigned kDefaultMaxDepth = 127;

// Parses exactly one JSON value; space, tab, line feed and carriage return may
// stand around it. Nesting deeper than max_depth arrays/objects fails, and so
// does a number too large for a double. Numbers are read exactly (correctly
// rounded).
Result<Value> parse(std::string_view text, unsigned max_depth = kDefaultMaxDepth);

// The same checks as parse, without building anything.
Status check(std::string_view text, unsigned max_depth = kDefaultMaxDepth);

// ---- reading straight from text ----------------------------------------------
//
// from_json<T> reads a record from its text without a tree, in one pass that
// checks the text as it reads it: a TextReader walks the text field by field.
// Values under keys that the record does not declare are checked and skipped
// unbuilt (numbers of any size included), and every list is sized once, so
// what a read costs is what the record keeps, and that is bounded by a budget
// in proportion to the text's size. Each byte is looked at a bounded number of
// times whatever the strings hold; UTF-8 is checked with simdjson's validator.
//
// Errors are those of parse(), in the same order: a malformed text reports
// its first malformation even where a field read before it was wrong, since
// a read that fails checks the rest of the text before it reports.

// Space, tab, line feed and carriage return: what may stand between tokens.
constexpr bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TextReader {
public:
    using Next = TextKind;

    // Where the reader stands, to come back to.
    struct Mark {
        std::size_t pos;
        unsigned depth;
        bool first;
    };

    TextReader(std::string_view text, std::size_t budget) : text_(text), budget_(budget) {}

    // On malformed text the reader fails: failed() turns true, failure() is
    // parse()'s error for the text, and every later call reads nothing (the
    // results a caller builds meanwhile are to be dropped).
    bool failed() const noexcept { return failure_.has_value(); }
    const Error& failure() const { return *failure_; }

    // What the next value is (white space skipped).
    Next peek();
    // Checks and passes over the next value, whatever it is.
    void skip();
    // Consumes the next value and describes it as the reader's errors do.
    std::string describe();
    // Consume a value of the kind peek() named.
    Result<std::string> string();  // charged to the budget
    Status string_into(std::string& out);  // the same, into a string of the caller's
    // The next string decoded, not charged: a view into the text, or into the
    // reader's own buffer when it holds escapes, valid until the next string.
    std::string_view name();
    bool boolean();
    Value number();  // Int, UInt or Double, as parse() makes them
    void null();
    // Any value, kept whole as parse() makes it.
    Result<Value> value();
    // begin_object(), then while (next_key(k)) read or skip the value; k is
    // as name() gives it.
    void begin_object();
    bool next_key(std::string_view& key);
    // begin_array(), then while (next_element()) read the element.
    void begin_array();
    bool next_element();
    // Elements of the array or members of the object that comes next.
    std::size_t count_elements();
    std::size_t count_members();
    // After the value: only white space may follow.
    Status finish();
    Mark mark() const { return {pos_, depth_, first_}; }
    void rewind(Mark m) {
        pos_ = m.pos;
        depth_ = m.depth;
        first_ = m.first;
    }
    // Takes bytes the record is about to keep; false once past the budget.
    bool charge(std::size_t bytes);

    // The first malformation of a whole text, as parse() reports it (numbers
    // of any size accepted).
    static Status check_text(std::string_view text);

private:
    void skip_white_space() {
        while (pos_ < text_.size() && is_json_white_space(text_[pos_])) ++pos_;
    }
    bool at_end();  // fails at the end of the text
    void fail_at(std::size_t at, std::string_view what);
    void fail_unexpected(std::size_t at);
    // A fault at `at` in the string that opens at `open`: a byte before it
    // (and before `checked_to`) that is not UTF-8 comes first.
    void fail_in_string(std::size_t open, std::size_t at, std::string_view what, std::size_t checked_to = SIZE_MAX);
    bool open(std::size_t at);  // a container opens at `at`; false past the depth limit
    void begin(char bracket);
    bool skip_key();
    bool colon();  // the one after a key
    // Index after the string's closing quote; `escaped` tells whether it holds escapes.
    std::size_t scan_string(std::size_t open, bool& escaped);
    // The same from the first special byte, at `i`; `high` as find_special left it.
    [[gnu::noinline]] std::size_t scan_string_rest(std::size_t open, std::size_t i, unsigned high, bool& escaped);
    std::size_t scan_escape(std::size_t at, std::size_t open);
    std::size_t scan_number(std::size_t start, bool& integer);  // integer: no fraction, no exponent
    void scan_literal(std::string_view word);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t budget_;
    unsigned depth_ = 0;
    // No member or element yet in the innermost open container.
    bool first_ = false;
    std::optional<Error> failure_;
    std::string scratch_;
};

// What a read from text may keep: four times the text and 64 KiB. What
// this program writes keeps about its own size (texts, and lists of
// de-duplicated names or whole members); only crafted lists of tiny elements
// (a list of empty texts keeps eleven times its text) come near the bound,
// and those are refused rather than built.
constexpr std::size_t read_budget(std::size_t text_size) { return 4 * text_size + 64 * 1024; }

// ---- writing -------------------------------------------------------------

// Appends the string as a JSON string literal with minimal escaping.
void write_escaped(std::string& out, std::string_view s);

class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void number(double d);
    void value(const Value& v);

    std::string& buffer() { return out_; }

private:
    void before_value();
    void newline_indent();

    std::string& out_;
    bool pretty_;
    // One entry per open container: whether it has no element yet.
    std::vector<bool> first_;
    bool after_key_ = false;
};

std::string to_string(const Value& v);
// Two-space indentation, "key": value, empty containers as {} and [].
std::string to_pretty_string(const Value& v);

// Text of a JSON value as the reader describes it in its errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_unexpected(const Value& v);

// ---- reader errors, in the reader's standard wording ----------------------

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
// The same, with the value already described (describe_unexpected, TextReader::describe).
Error invalid_type_of(std::string_view described, std::string_view expected);
Error invalid_value_of(std::string_view described, std::string_view expected);
Error over_budget();
Error invalid_length(std::size_t len, std::string_view expected);
std::string one_of(std::span<const std::string_view> names);

// ---- record reader and writer ---------------------------------------------
//
// A record type T describes its fields once, in declaration order, through a
// specialisation of Record<T>:
//
//   template <> struct Record<QuotedMessage> {
//       QM_RECORD(QuotedMessage);
//       static constexpr auto fields = std::tuple{
//           field("seq", &QuotedMessage::seq), ...};
//   };
//
// and Codec<T> then reads it from objects and arrays and writes it. A record
// whose values have a form beyond their JSON types adds
//   static Status check(const QuotedMessage&);
// which every read of the record, nested or not, passes through.

enum class In : std::uint8_t {
    Required,  // missing key fails with "missing field"
    Optional,  // std::optional: missing key or null reads as absent
    Default,   // missing key keeps the member's initial value; null fails
};
enum class Out : std::uint8_t {
    Always,
    IfPresent,     // optional left out when absent
    IfNotEmpty,    // list left out when empty
    NullIfAbsent,  // optional written as null when absent
};

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
    In in;
    Out out;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, In in = In::Required, Out out = Out::Always) {
    return {name, member, in, out};
}

template <class T>
struct Record;  // specialised per record type

// Inside a Record specialisation: the record's name in errors and in debug text.
#define QM_RECORD(T)                             \
    static constexpr std::string_view name = #T; \
    static constexpr std::string_view debug_name = #T

template <class T>
struct Enum;  // specialised per string enum by QM_STRING_ENUM below

// Names that can stand for values: none empty, none twice.
template <std::size_t N>
constexpr bool names_distinct(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i].empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}

// The list's values are the enum's own, in declaration order from zero:
// names are found by a value's number.
template <class E, std::size_t N>
constexpr bool values_in_order(const std::array<E, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(values[i]) != i) return false;
    }
    return true;
}

// String enums written as one list, each value once with its JSON text:
//
//   #define QM_PET_VALUES(X) X(Cat, "cat") X(Dog, "dog")
//   enum class Pet : std::uint8_t { QM_ENUM_VALUES(QM_PET_VALUES) };
//
// and, inside namespace quillmere::base::json, QM_STRING_ENUM(ns::Pet,
// QM_PET_VALUES) gives Enum<Pet> its names ("cat") and debug names ("Cat").
// Values, names and debug names come from the same list, so they cannot drift
// apart; a compile-time check refuses an empty or repeated name.
#define QM_ENUM_VALUE_(Value, text) Value,
#define QM_ENUM_LISTED_(Value, text) E::Value,
#define QM_ENUM_NAME_(Value, text) std::string_view{text},
#define QM_ENUM_DEBUG_NAME_(Value, text) std::string_view{#Value},
#define QM_ENUM_VALUES(LIST) LIST(QM_ENUM_VALUE_)
#define QM_STRING_ENUM(T, LIST)                                                                               \
    template <>                                                                                               \
    struct Enum<T> {                                                                                          \
        using E = T;                                                                                          \
        static constexpr std::array values{LIST(QM_ENUM_LISTED_)};                                            \
        static constexpr std::array names{LIST(QM_ENUM_NAME_)};                                               \
        static constexpr std::array debug_names{LIST(QM_ENUM_DEBUG_NAME_)};                                   \
        static_assert(::quillmere::base::json::names_distinct(names), "every value of " #T " needs its own name"); \
        static_assert(::quillmere::base::json::values_in_order(values), #T " must be declared from its list");  \
    }

// A value's entry in one of its enum's lists, or an empty one for a number
// that names no value (only a cast can make one).
template <class T, std::size_t N>
constexpr std::string_view enum_entry(const std::array<std::string_view, N>& list, T e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? list[i] : std::string_view{};
}

template <class T, class = void>
struct Codec;  // read/write/expecting per value type

template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class T>
concept IsEnum = requires { Enum<T>::names; };

// "struct QuotedMessage", or the record's own expectation text.
template <IsRecord T>
std::string record_expecting() {
    if constexpr (requires { Record<T>::expecting; }) {
        return std::string(Record<T>::expecting);
    } else {
        return "struct " + std::string(Record<T>::name);
    }
}

template <IsRecord T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// A record's keys, in declaration order.
template <IsRecord T>
constexpr auto field_names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      Record<T>::fields);
}

template <IsRecord T>
std::string with_elements() {
    std::size_t n = field_count<T>();
    return record_expecting<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace detail {

template <class F>
struct FieldMember;
template <class C, class M>
struct FieldMember<Field<C, M>> {
    using type = M;
};

template <class Tuple, class Fn, std::size_t... I>
constexpr void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
    (fn(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}

template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
    constexpr auto& f = Record<T>::fields;
    for_each_field(f, fn, std::make_index_sequence<field_count<T>()>{});
}

template <class M>
Status read_into(M& slot, const Value& v);
template <class M>
Status read_into(M& slot, TextReader& r);

}  // namespace detail


// Writes the record's fields as members of an already open object.
template <IsRecord T>
void write_fields(Writer& w, const T& rec) {
    detail::for_each_field<T>([&](const auto& f, auto) {
        const auto& m = rec.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        switch (f.out) {
            case Out::Always:
                break;
            case Out::IfPresent:
                if constexpr (requires { m.has_value(); }) {
                    if (!m.has_value()) return;
                }
                break;
            case Out::IfNotEmpty:
                if constexpr (requires { m.empty(); }) {
                    if (m.empty()) return;
                }
                break;
            case Out::NullIfAbsent:
                break;
        }
        w.key(f.name);
        Codec<M>::write(w, m);
    });
}

// Reads a record from object members (in their order). Undeclared keys are
// skipped, a declared key twice fails, missing required keys fail in
// declaration order.
template <IsRecord T>
Result<T> read_record_members(std::span<const Member> members) {
    T rec{};
    constexpr std::size_t n = field_count<T>();
    bool seen[n > 0 ? n : 1] = {};
    for (const auto& [k, v] : members) {
        std::optional<Error> err;
        bool matched = false;
        detail::for_each_field<T>([&](const auto& f, auto idx) {
            if (matched || err || f.name != k) return;
            matched = true;
            if (seen[idx]) {
                err = duplicate_field(f.name);
                return;
            }
            seen[idx] = true;
            if (v.is_null() && f.in != In::Optional) {
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                err = invalid_type(v, Codec<M>::expecting());
                return;
            }
            auto s = detail::read_into(rec.*(f.member), v);
            if (!s) err = std::move(s.error());
        });
        if (err) return std::unexpected(std::move(*err));
    }
    std::optional<Error> err;
    detail::for_each_field<T>([&](const auto& f, auto idx) {
        if (!err && !seen[idx] && f.in == In::Required) err = missing_field(f.name);
    });
    if (err) return std::unexpected(std::move(*err));
    return rec;
}

// Reads a record from array elements, fields by position.
template <IsRecord T>
Result<T> read_record_elements(std::span<const Value> elems) {
    T rec{};
    constexpr std::size_t n = field_count<T>();
    std::optional<Error> err;
    detail::for_each_field<T>([&](const auto& f, auto idx) {
        if (err) return;
        if (idx >= elems.size()) {
            if (f.in == In::Required) err = invalid_length(elems.size(), with_elements<T>());
            return;
        }
        const Value& v = elems[idx];
        if (v.is_null() && f.in != In::Optional) {
            using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
            err = invalid_type(v, Codec<M>::expecting());
            return;
        }
        auto s = detail::read_into(rec.*(f.member), v);
        if (!s) err = std::move(s.error());
    });
    if (err) return std::unexpected(std::move(*err));
    if (elems.size() > n) return std::unexpected(invalid_length(elems.size(), "fewer elements in array"));
    return rec;
}

// The same two readers over text, filling a record of default values in
// place: the reader stands before the object or array. `opened`: the
// object's "{" and any members before the record's are read already;
// `taken`, if not empty, is a key read already (a frame's tag), which fails as
// a duplicate if it comes again.
template <IsRecord T>
Status read_members_into(TextReader& r, T& rec, bool opened = false, std::string_view taken = {}) {
    constexpr std::size_t n = field_count<T>();
    static constexpr auto names = field_names<T>();
    bool seen[n > 0 ? n : 1] = {};
    // Keys mostly come in declaration order: the field after the last one is tried first.
    std::size_t next = 0;
    if (!opened) r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
        std::size_t found = next < n && names[next] == key ? next : n;
        for (std::size_t i = 0; found == n && i < n; ++i) {
            if (names[i] == key) found = i;
        }
        if (found == n) {
            if (!taken.empty() && key == taken) return std::unexpected(duplicate_field(taken));
            r.skip();
            continue;
        }
        if (seen[found]) return std::unexpected(duplicate_field(names[found]));
        seen[found] = true;
        next = found + 1;
        std::optional<Error> err;
        detail::for_each_field<T>([&](const auto& f, auto idx) {
            if (idx != found) return;
            if (f.in != In::Optional && r.peek() == TextReader::Next::Null) {
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                err = invalid_type_of(r.describe(), Codec<M>::expecting());
                return;
            }
            auto s = detail::read_into(rec.*(f.member), r);
            if (!s) err = std::move(s.error());
        });
        if (err) return std::unexpected(std::move(*err));
    }
    std::optional<Error> err;
    detail::for_each_field<T>([&](const auto& f, auto idx) {
        if (!err && !seen[idx] && f.in == In::Required) err = missing_field(f.name);
    });
    if (err) return std::unexpected(std::move(*err));
    return {};
}

// `opened`: the array's "[" (and any elements before the record's) are read already.
template <IsRecord T>
Status read_elements_into(TextReader& r, T& rec, bool opened = false) {
    if (!opened) r.begin_array();
    constexpr std::size_t n = field_count<T>();
    std::size_t got = 0;
    bool ended = false;
    std::optional<Error> err;
    detail::for_each_field<T>([&](const auto& f, auto) {
        if (err) return;
        if (!ended && !r.next_element()) ended = true;
        if (ended) {
            if (f.in == In::Required) err = invalid_length(got, with_elements<T>());
            return;
        }
        ++got;
        if (f.in != In::Optional && r.peek() == TextReader::Next::Null) {
            using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
            err = invalid_type_of(r.describe(), Codec<M>::expecting());
            return;
        }
        auto s = detail::read_into(rec.*(f.member), r);
        if (!s) err = std::move(s.error());
    });
    if (err) return std::unexpected(std::move(*err));
    if (!ended && r.next_element()) {
        std::size_t total = n + 1;
        for (r.skip(); r.next_element(); r.skip()) ++total;
        return std::unexpected(invalid_length(total, "fewer elements in array"));
    }
    return {};
}

// ---- codecs for the value types --------------------------------------------

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Result<std::string> read(const Value& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, expecting()));
        return v.as_string();
    }
    static Result<std::string> read(TextReader& r) {
        if (r.peek() != TextReader::Next::String) return std::unexpected(invalid_type_of(r.describe(), expecting()));
        return r.string();
    }
    static Status read_in_place(TextReader& r, std::string& s) {
        if (r.peek() != TextReader::Next::String) return std::unexpected(invalid_type_of(r.describe(), expecting()));
        return r.string_into(s);
    }
};

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Result<bool> read(const Value& v) {
        if (!v.is_bool()) return std::unexpected(invalid_type(v, expecting()));
        return v.as_bool();
    }
    static Result<bool> read(TextReader& r) {
        if (r.peek() != TextReader::Next::Bool) return std::unexpected(invalid_type_of(r.describe(), expecting()));
        return r.boolean();
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expecting() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static void write(Writer& w, T x) {
        if constexpr (std::is_signed_v<T>) w.i64(x);
        else w.u64(x);
    }
    static Result<T> read(const Value& v) {
        if (!v.is_integer()) return std::unexpected(invalid_type(v, expecting()));
        if constexpr (std::is_signed_v<T>) {
            auto i = v.to_i64();
            if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, expecting()));
            return static_cast<T>(*i);
        } else {
            auto u = v.to_u64();
            if (!u || *u > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, expecting()));
            return static_cast<T>(*u);
        }
    }
    static Result<T> read(TextReader& r) {
        if (r.peek() != TextReader::Next::Number) return std::unexpected(invalid_type_of(r.describe(), expecting()));
        return read(r.number());
    }
};

template <>
struct Codec<Value> {
    static std::string expecting() { return "any valid JSON value"; }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Result<Value> read(const Value& v) { return v; }
    // Any value is kept whole, as a tree.
    static Result<Value> read(TextReader& r) { return r.value(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return "option"; }
    static void write(Writer& w, const std::optional<T>& o) {
        if (o) Codec<T>::write(w, *o);
        else w.null();
    }
    static Result<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Codec<T>::read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    static Result<std::optional<T>> read(TextReader& r) {
        if (r.peek() == TextReader::Next::Null) {
            r.null();
            return std::optional<T>{};
        }
        auto e = Codec<T>::read(r);
        if (!e) return std::unexpected(std::move(e.error()));
        return std::optional<T>(std::move(*e));
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static void write(Writer& w, const std::vector<T>& xs) {
        w.begin_array();
        for (const auto& x : xs) Codec<T>::write(w, x);
        w.end_array();
    }
    static Result<std::vector<T>> read(const Value& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, expecting()));
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) {
            auto r = Codec<T>::read(e);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    static Result<std::vector<T>> read(TextReader& r) {
        if (r.peek() != TextReader::Next::Array) return std::unexpected(invalid_type_of(r.describe(), expecting()));
        const std::size_t n = r.count_elements();
        if (!r.charge(n * sizeof(T))) return std::unexpected(over_budget());
        std::vector<T> out;
        out.reserve(n);
        r.begin_array();
        while (r.next_element()) {
            auto e = Codec<T>::read(r);
            if (!e) return std::unexpected(std::move(e.error()));
            out.push_back(std::move(*e));
        }
        return out;
    }
};

template <IsRecord T>
struct Codec<T> {
    static std::string expecting() { return record_expecting<T>(); }
    static void write(Writer& w, const T& rec) {
        w.begin_object();
        write_fields(w, rec);
        w.end_object();
    }
    static Result<T> read(const Value& v) {
        if (v.is_object()) return checked(read_record_members<T>(v.as_object()));
        if (v.is_array()) return checked(read_record_elements<T>(v.as_array()));
        return std::unexpected(invalid_type(v, expecting()));
    }
    static Result<T> read(TextReader& r) { return filled(r, &read_in_place); }
    // Without Record<T>::check of this record (nested ones still pass theirs).
    static Result<T> read_unchecked(TextReader& r) { return filled(r, &read_in_place_unchecked); }
    // Fills a record of default values where it stands (no moves of a large record).
    static Status read_in_place(TextReader& r, T& rec) {
        auto ok = read_in_place_unchecked(r, rec);
        if constexpr (requires(const T& t) { Record<T>::check(t); }) {
            if (ok) ok = Record<T>::check(rec);
        }
        return ok;
    }
    static Status read_in_place_unchecked(TextReader& r, T& rec) {
        switch (r.peek()) {
            case TextReader::Next::Object: return read_members_into<T>(r, rec);
            case TextReader::Next::Array: return read_elements_into<T>(r, rec);
            default: return std::unexpected(invalid_type_of(r.describe(), expecting()));
        }
    }

private:
    static Result<T> filled(TextReader& r, Status (*fill)(TextReader&, T&)) {
        Result<T> out{std::in_place};
        if (auto ok = fill(r, *out); !ok) out = std::unexpected(std::move(ok.error()));
        return out;
    }
    // A record may check what it read (Record<T>::check), wherever it is read.
    static Result<T> checked(Result<T> rec) {
        if constexpr (requires(const T& t) { Record<T>::check(t); }) {
            if (rec) {
                if (auto ok = Record<T>::check(*rec); !ok) return std::unexpected(std::move(ok.error()));
            }
        }
        return rec;
    }
};

// String enums: a JSON string naming a value, or an object with exactly that
// one key and a null value.
template <IsEnum T>
struct Codec<T> {
    static std::string expecting() { return "string or map"; }
    static std::string_view name(T e) { return enum_entry(Enum<T>::names, e); }
    static void write(Writer& w, T e) { w.string(name(e)); }
    static Result<T> from_name(std::string_view s) {
        const auto& names = Enum<T>::names;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (names[i] == s) return static_cast<T>(i);
        }
        return std::unexpected(unknown_variant(s, names));
    }
    static Result<T> read(const Value& v) {
        if (v.is_string()) return from_name(v.as_string());
        if (v.is_object()) {
            const auto& o = v.as_object();
            if (o.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
            auto r = from_name(o.front().first);
            if (!r) return r;
            if (!o.front().second.is_null()) return std::unexpected(invalid_type(o.front().second, "unit variant"));
            return r;
        }
        return std::unexpected(invalid_type(v, expecting()));
    }
    static Result<T> read(TextReader& r) {
        switch (r.peek()) {
            case TextReader::Next::String: return from_name(r.name());
            case TextReader::Next::Object: {
                if (r.count_members() != 1) return std::unexpected(invalid_value_of(r.describe(), "map with a single key"));
                r.begin_object();
                std::string_view name;
                r.next_key(name);
                auto e = from_name(name);
                if (!e) return e;
                if (r.peek() != TextReader::Next::Null) return std::unexpected(invalid_type_of(r.describe(), "unit variant"));
                r.null();
                r.next_key(name);  // the closing brace
                return e;
            }
            default: return std::unexpected(invalid_type_of(r.describe(), expecting()));
        }
    }
};

namespace detail {
template <class M>
Status read_into(M& slot, const Value& v) {
    auto r = Codec<M>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    slot = std::move(*r);
    return {};
}
template <class M>
Status read_into(M& slot, TextReader& tr) {
    // Records and texts fill their slot where it stands.
    if constexpr (requires { Codec<M>::read_in_place(tr, slot); }) {
        return Codec<M>::read_in_place(tr, slot);
    } else {
        auto r = Codec<M>::read(tr);
        if (!r) return std::unexpected(std::move(r.error()));
        slot = std::move(*r);
        return {};
    }
}
}  // namespace detail

// ---- convenience ---------------------------------------------------------

template <class T>
void write(std::string& out, const T& v) {
    Writer w(out);
    Codec<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v) {
    std::string out;
    write(out, v);
    return out;
}

template <class T>
Result<T> from_value(const Value& v) {
    return Codec<T>::read(v);
}

// Reads a value from a whole text with `read`, as from_json does.
template <class Read>
auto read_text(std::string_view text, Read&& read) -> decltype(read(std::declval<TextReader&>())) {
    TextReader r(text, read_budget(text.size()));
    auto v = read(r);
    if (r.failed()) {
        v = std::unexpected(r.failure());
    } else if (!v) {
        // The read stopped early: a malformation further on still comes first.
        if (auto ok = TextReader::check_text(text); !ok) v = std::unexpected(std::move(ok.error()));
    } else if (auto ok = r.finish(); !ok) {
        v = std::unexpected(std::move(ok.error()));
    }
    return v;
}

// Reads T from its JSON text without a tree (see TextReader).
template <class T>
Result<T> from_json(std::string_view text) {
    return read_text(text, [](TextReader& r) { return Codec<T>::read(r); });
}

// The same, leaving Record<T>::check of the outer record to the caller, for
// one that must test something else first.
template <IsRecord T>
Result<T> from_json_unchecked(std::string_view text) {
    return read_text(text, [](TextReader& r) { return Codec<T>::read_unchecked(r); });
}

template <IsEnum T>
std::string_view enum_name(T e) {
    return Codec<T>::name(e);
}

}  // namespace quillmere::base::json

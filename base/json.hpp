#pragma once
// JSON value model, parser, writers and the record reader.
//
// The value model keeps object members in their order, duplicates included,
// and integers exactly (i64 and u64 ranges apart from fractions/exponents),
// because the record reader must report duplicate keys and exact widths.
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
// stand around it. Nesting deeper than max_depth arrays/objects fails.
Result<Value> parse(std::string_view text, unsigned max_depth = kDefaultMaxDepth);

// Objects with their members sorted by key in byte order, a later duplicate
// replacing an earlier one, recursively. This is how page-command arguments are
// read: the page's JSON arrives as a map, not as the text.
Value normalize_map_order(const Value& v);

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
Error invalid_length(std::size_t len, std::string_view expected);
std::string one_of(std::span<const std::string_view> names);

// ---- record reader and writer ---------------------------------------------
//
// A record type T describes its fields once, in declaration order, through a
// specialisation of Record<T>:
//
//   template <> struct Record<QuotedMessage> {
//       static constexpr std::string_view name = "QuotedMessage";
//       static constexpr auto fields = std::tuple{
//           field("seq", &QuotedMessage::seq), ...};
//   };
//
// and Codec<T> then reads it from objects and arrays and writes it.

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

template <class T>
struct Enum;  // specialised per string enum: names, debug_names (array of string_view)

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

// ---- codecs for the value types --------------------------------------------

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Result<std::string> read(const Value& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, expecting()));
        return v.as_string();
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
};

template <>
struct Codec<Value> {
    static std::string expecting() { return "any valid JSON value"; }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Result<Value> read(const Value& v) { return v; }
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
        if (v.is_object()) return read_record_members<T>(v.as_object());
        if (v.is_array()) return read_record_elements<T>(v.as_array());
        return std::unexpected(invalid_type(v, expecting()));
    }
};

// String enums: a JSON string naming a value, or an object with exactly that
// one key and a null value.
template <IsEnum T>
struct Codec<T> {
    static std::string expecting() { return "string or map"; }
    static std::string_view name(T e) { return Enum<T>::names[static_cast<std::size_t>(e)]; }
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
};

namespace detail {
template <class M>
Status read_into(M& slot, const Value& v) {
    auto r = Codec<M>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    slot = std::move(*r);
    return {};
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

// Reads T from a page-command argument value (map order: see normalize_map_order).
template <class T>
Result<T> from_page_value(const Value& v) {
    return Codec<T>::read(normalize_map_order(v));
}

template <class T>
Result<T> from_json(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    return Codec<T>::read(*v);
}

template <IsEnum T>
std::string_view enum_name(T e) {
    return Codec<T>::name(e);
}

}  // namespace quillmere::base::json

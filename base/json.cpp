#include "base/json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace quillmere::base::json {

std::optional<std::uint64_t> Value::to_u64() const {
    if (kind() == Kind::UInt) return as_uint();
    if (kind() == Kind::Int && as_int() >= 0) return static_cast<std::uint64_t>(as_int());
    return std::nullopt;
}

std::optional<std::int64_t> Value::to_i64() const {
    if (kind() == Kind::Int) return as_int();
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

// ---- parser -----------------------------------------------------------------

namespace {

class TreeBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }

    bool on_object_begin(ec_t&) {
        stack_.emplace_back(Object{});
        keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        keys_.pop_back();
        return close();
    }
    bool on_array_begin(ec_t&) {
        stack_.emplace_back(Array{});
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return close(); }

    bool on_key_part(std::string_view s, std::size_t, ec_t&) {
        part_.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, ec_t&) {
        if (part_.empty()) {
            keys_.back().assign(s);
        } else {
            part_.append(s);
            keys_.back() = std::move(part_);
            part_.clear();
        }
        return true;
    }
    bool on_string_part(std::string_view s, std::size_t, ec_t&) {
        part_.append(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, ec_t&) {
        if (part_.empty()) return emit(Value(std::string(s)));
        part_.append(s);
        Value v(std::move(part_));
        part_.clear();
        return emit(std::move(v));
    }
    bool on_number_part(std::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t i, std::string_view, ec_t&) { return emit(Value(i)); }
    bool on_uint64(std::uint64_t u, std::string_view, ec_t&) { return emit(Value(u)); }
    bool on_double(double d, std::string_view, ec_t&) { return emit(Value(d)); }
    bool on_bool(bool b, ec_t&) { return emit(Value(b)); }
    bool on_null(ec_t&) { return emit(Value(nullptr)); }
    bool on_comment_part(std::string_view, ec_t&) { return true; }
    bool on_comment(std::string_view, ec_t&) { return true; }

    Value take() { return std::move(root_); }

private:
    bool emit(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back().is_array()) {
            stack_.back().as_array().push_back(std::move(v));
        } else {
            stack_.back().as_object().emplace_back(std::move(keys_.back()), std::move(v));
        }
        return true;
    }
    bool close() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return emit(std::move(v));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::string part_;
    Value root_;
};

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return fmt::format(" at line {} column {}", line, col);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value> parse(std::string_view text, unsigned max_depth) {
    boost::json::parse_options opt;
    opt.max_depth = max_depth;
    boost::json::basic_parser<TreeBuilder> p(opt);
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        namespace bj = boost::json;
        std::string what;
        if (ec == bj::error::too_deep) what = "recursion limit exceeded";
        else if (ec == bj::error::incomplete) what = "EOF while parsing a value";
        else if (ec == bj::error::syntax && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            what = "EOF while parsing a value";
        else if (ec == bj::error::extra_data) what = "trailing characters";
        else if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate)
            what = "lone surrogate in hex escape";
        else if (ec == bj::error::expected_utf16_escape) what = "invalid unicode code point";
        else if (ec == bj::error::syntax && n < text.size() && static_cast<unsigned char>(text[n]) >= 0x80)
            what = "invalid unicode code point";
        else if (ec == bj::error::syntax) what = "expected value";
        else what = ec.message();
        return fail(what + position(text, n + 1));
    }
    for (std::size_t i = n; i < text.size(); ++i) {
        if (!is_ws(text[i])) return fail("trailing characters" + position(text, i + 1));
    }
    if (!p.done()) return fail("EOF while parsing a value" + position(text, text.size()));
    return p.handler().take();
}

// ---- writer -----------------------------------------------------------------

void write_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skip eight plain bytes at a time: no control byte, quote or backslash.
        while (i + 8 <= s.size()) {
            std::uint64_t x;
            std::memcpy(&x, s.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            std::uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
            std::uint64_t hit =
                ((x - ones * 0x20) & ~x & highs) | ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
            if (hit) break;
            i += 8;
        }
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(first_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
}

void Writer::end_object() {
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
}

void Writer::end_array() {
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_.push_back(']');
}

void Writer::key(std::string_view k) {
    before_value();
    write_escaped(out_, k);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    write_escaped(out_, s);
}

void Writer::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    before_value();
    if (!std::isfinite(d)) {
        out_.append("null");
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, r.ptr - buf);
    out_.append(s);
    if (s.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null(); break;
        case Value::Kind::Bool: boolean(v.as_bool()); break;
        case Value::Kind::Int: i64(v.as_int()); break;
        case Value::Kind::UInt: u64(v.as_uint()); break;
        case Value::Kind::Double: number(v.as_double()); break;
        case Value::Kind::String: string(v.as_string()); break;
        case Value::Kind::Array:
            begin_array();
            for (const auto& e : v.as_array()) value(e);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

std::string to_string(const Value& v) {
    std::string out;
    Writer(out).value(v);
    return out;
}

std::string to_pretty_string(const Value& v) {
    std::string out;
    Writer(out, true).value(v);
    return out;
}

// ---- errors -------------------------------------------------------------------

namespace {

// Debug-style quoting of a text inside an error message.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", int(c));
                else out.push_back(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe_unexpected(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
        case Value::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
        case Value::Kind::Double: {
            std::string s = fmt::format("{}", v.as_double());
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case Value::Kind::String: return "string " + quoted(v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }
Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
    return Error(fmt::format("unknown variant `{}`, expected {}", got, one_of(expected)));
}
Error invalid_type(const Value& got, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected));
}
Error invalid_value(const Value& got, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected));
}
Error invalid_length(std::size_t len, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", len, expected));
}

}  // namespace quillmere::base::json

#include "base/json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "base/encoding.hpp"
#include "base/unicode.hpp"

namespace quillmere::base::json {

namespace {
// How much of a text an error message shows.
constexpr std::size_t kDescribedTextLimit = 64;
}  // namespace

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

// A double read exactly from its JSON text (the parser's own reading is off by
// a unit now and then); none when it is too large for a double. Too small a
// number becomes zero, as the correctly rounded result is.
std::optional<double> exact_double(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc{}) return d;
    // Out of range either way: strtod (in the C locale, whatever the
    // application set) tells overflow from underflow.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(text);
    double big = ::strtod_l(copy.c_str(), nullptr, c_locale);
    if (std::isinf(big)) return std::nullopt;
    return big;
}

constexpr std::string_view kNumberOutOfRange = "number out of range";

// Numbers arrive in parts when the parser meets them across its buffer.
class NumberText {
public:
    void part(std::string_view s) { part_.append(s); }
    // The whole text of the number whose last part is `last`.
    std::string_view finish(std::string_view last) {
        if (part_.empty()) return last;
        part_.append(last);
        whole_ = std::move(part_);
        part_.clear();
        return whole_;
    }

private:
    std::string part_, whole_;
};

// Builds nothing; only refuses the numbers that do not fit a double.
class Checker {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_key_part(std::string_view, std::size_t, ec_t&) { return true; }
    bool on_key(std::string_view, std::size_t, ec_t&) { return true; }
    bool on_string_part(std::string_view, std::size_t, ec_t&) { return true; }
    bool on_string(std::string_view, std::size_t, ec_t&) { return true; }
    bool on_number_part(std::string_view s, ec_t&) {
        number_.part(s);
        return true;
    }
    bool on_int64(std::int64_t, std::string_view, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, ec_t&) { return true; }
    bool on_double(double, std::string_view s, ec_t& ec) {
        if (exact_double(number_.finish(s))) return true;
        ec = boost::json::error::exponent_overflow;
        return false;
    }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(std::string_view, ec_t&) { return true; }
    bool on_comment(std::string_view, ec_t&) { return true; }

private:
    NumberText number_;
};

class TreeBuilder : public Checker {
public:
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
    bool on_int64(std::int64_t i, std::string_view, ec_t&) { return emit(Value(i)); }
    bool on_uint64(std::uint64_t u, std::string_view, ec_t&) { return emit(Value(u)); }
    bool on_double(double, std::string_view s, ec_t& ec) {
        auto d = exact_double(number_.finish(s));
        if (!d) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return emit(Value(*d));
    }
    bool on_number_part(std::string_view s, ec_t&) {
        number_.part(s);
        return true;
    }
    bool on_bool(bool b, ec_t&) { return emit(Value(b)); }
    bool on_null(ec_t&) { return emit(Value(nullptr)); }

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

    NumberText number_;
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

// Runs the parser over the whole text with the reader's error texts.
template <class Handler>
Status run_parser(boost::json::basic_parser<Handler>& p, std::string_view text) {
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        namespace bj = boost::json;
        std::string what;
        if (ec == bj::error::too_deep) what = "recursion limit exceeded";
        else if (ec == bj::error::exponent_overflow) what = std::string(kNumberOutOfRange);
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
    return {};
}

boost::json::parse_options options(unsigned max_depth) {
    boost::json::parse_options opt;
    opt.max_depth = max_depth;
    return opt;
}

}  // namespace

Result<Value> parse(std::string_view text, unsigned max_depth) {
    boost::json::basic_parser<TreeBuilder> p(options(max_depth));
    if (auto ok = run_parser(p, text); !ok) return std::unexpected(std::move(ok.error()));
    return p.handler().take();
}

Status check(std::string_view text, unsigned max_depth) {
    boost::json::basic_parser<Checker> p(options(max_depth));
    return run_parser(p, text);
}

// ---- reading checked text ----------------------------------------------------

void TextReader::skip_white_space() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

TextReader::Next TextReader::peek() {
    skip_white_space();
    switch (text_[pos_]) {
        case 'n': return Next::Null;
        case 't': case 'f': return Next::Bool;
        case '"': return Next::String;
        case '[': return Next::Array;
        case '{': return Next::Object;
        default: return Next::Number;
    }
}

std::size_t TextReader::string_end(std::size_t open) const {
    // Two single-character searches: find_first_of with a set tests each
    // character on its own, which made long strings the cost of a message.
    std::size_t i = open + 1;
    for (;;) {
        const std::size_t quote = text_.find('"', i);
        const void* escape = std::memchr(text_.data() + i, '\\', quote - i);
        if (!escape) return quote + 1;
        // An escape; \u's four digits are plain characters.
        i = static_cast<std::size_t>(static_cast<const char*>(escape) - text_.data()) + 2;
    }
}

void TextReader::skip() {
    skip_white_space();
    std::size_t depth = 0;
    do {
        char c = text_[pos_];
        if (c == '"') {
            pos_ = string_end(pos_);
        } else if (c == '[' || c == '{') {
            ++depth;
            ++pos_;
        } else if (c == ']' || c == '}') {
            --depth;
            ++pos_;
        } else if (c == ',' || c == ':' || is_ws(c)) {
            ++pos_;
        } else {
            // A literal or number: up to the next delimiter.
            while (pos_ < text_.size() && !is_ws(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
                   text_[pos_] != '}')
                ++pos_;
        }
    } while (depth > 0);
}

namespace {

int hex4(std::string_view s) {
    int v = 0;
    for (char c : s.substr(0, 4)) v = v * 16 + hex_digit_value(c);
    return v;
}

// The string between the quotes, escapes decoded (checked text: every escape
// is well formed and surrogates come in pairs).
void decode_string(std::string_view raw, std::string& out) {
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t esc = raw.find('\\', i);
        out.append(raw.substr(i, esc == std::string_view::npos ? std::string_view::npos : esc - i));
        if (esc == std::string_view::npos) break;
        char c = raw[esc + 1];
        i = esc + 2;
        switch (c) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(raw.substr(i)));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    auto lo = static_cast<std::uint32_t>(hex4(raw.substr(i + 2)));
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: out.push_back(c);  // " \ /
        }
    }
}

// A prefix of at least `limit` bytes (or all) that cuts no escape and no character.
std::size_t escape_safe_prefix(std::string_view raw, std::size_t limit) {
    std::size_t i = 0;
    while (i < raw.size() && i < limit) {
        if (raw[i] != '\\') {
            ++i;
        } else if (raw[i + 1] != 'u') {
            i += 2;
        } else {
            int cp = hex4(raw.substr(i + 2));
            i += cp >= 0xD800 && cp <= 0xDBFF ? 12 : 6;
        }
    }
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

Result<std::string> TextReader::string() {
    std::size_t end = string_end(pos_);
    std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 2);
    // The decoded text is never longer than the raw one.
    if (raw.size() >= sizeof(std::string) / 2 && !charge(raw.size() + 1)) return std::unexpected(over_budget());
    std::string out;
    decode_string(raw, out);
    pos_ = end;
    return out;
}

std::string TextReader::key_string() {
    std::size_t end = string_end(pos_);
    std::string out;
    decode_string(text_.substr(pos_ + 1, end - pos_ - 2), out);
    pos_ = end;
    return out;
}

bool TextReader::boolean() {
    bool b = text_[pos_] == 't';
    pos_ += b ? 4 : 5;
    return b;
}

void TextReader::null() { pos_ += 4; }

Value TextReader::number() {
    std::size_t start = pos_;
    bool integer = true;
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '.' || c == 'e' || c == 'E') integer = false;
        else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
        ++pos_;
    }
    std::string_view t = text_.substr(start, pos_ - start);
    if (integer) {
        // As the parser reads them: an integer outside both ranges is a double.
        if (t.front() == '-') {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc{}) return Value(i);
        } else {
            std::uint64_t u = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc{}) return Value(u);
        }
    }
    return Value(exact_double(t).value_or(0.0));
}

std::string TextReader::describe() {
    switch (peek()) {
        case Next::Null: null(); return describe_unexpected(Value());
        case Next::Bool: return describe_unexpected(Value(boolean()));
        case Next::Number: return describe_unexpected(number());
        case Next::String: {
            // Only the start is shown; the rest costs nothing.
            std::size_t end = string_end(pos_);
            std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 2);
            std::string head;
            // An escape decodes to no less than a sixth of its length, so this
            // prefix still shows that the text was cut.
            decode_string(raw.substr(0, escape_safe_prefix(raw, 6 * kDescribedTextLimit + 16)), head);
            pos_ = end;
            return describe_unexpected(Value(std::move(head)));
        }
        case Next::Array: skip(); return "sequence";
        case Next::Object: skip(); return "map";
    }
    return "value";
}

void TextReader::begin_object() {
    skip_white_space();
    ++pos_;
}

bool TextReader::next_key(std::string& key) {
    skip_white_space();
    if (text_[pos_] == '}') {
        ++pos_;
        return false;
    }
    if (text_[pos_] == ',') {
        ++pos_;
        skip_white_space();
    }
    key = key_string();
    skip_white_space();
    ++pos_;  // the colon
    return true;
}

void TextReader::begin_array() { begin_object(); }

bool TextReader::next_element() {
    skip_white_space();
    if (text_[pos_] == ']') {
        ++pos_;
        return false;
    }
    if (text_[pos_] == ',') ++pos_;
    return true;
}

std::size_t TextReader::count_elements() {
    std::size_t start = pos_, n = 0;
    begin_array();
    while (next_element()) {
        skip();
        ++n;
    }
    pos_ = start;
    return n;
}

std::size_t TextReader::count_members() {
    std::size_t start = pos_, n = 0;
    begin_object();
    std::string key;
    while (next_key(key)) {
        skip();
        ++n;
    }
    pos_ = start;
    return n;
}

bool TextReader::charge(std::size_t bytes) {
    if (bytes > budget_) {
        budget_ = 0;
        return false;
    }
    budget_ -= bytes;
    return true;
}

Result<Value> Codec<Value>::read(TextReader& r) {
    r.peek();
    std::size_t start = r.position();
    r.skip();
    // The span is checked text already; parsing it again cannot fail.
    return parse(r.text().substr(start, r.position() - start));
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

// Debug-style quoting of a text inside an error message; a long text is cut,
// so that an error about a huge value is not huge itself.
std::string quoted(std::string_view s) {
    bool cut = s.size() > kDescribedTextLimit;
    if (cut) {
        std::size_t n = kDescribedTextLimit;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n);
    }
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
    out += cut ? "\"…" : "\"";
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
    return invalid_type_of(describe_unexpected(got), expected);
}
Error invalid_value(const Value& got, std::string_view expected) {
    return invalid_value_of(describe_unexpected(got), expected);
}
Error invalid_type_of(std::string_view described, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", described, expected));
}
Error invalid_value_of(std::string_view described, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", described, expected));
}
Error over_budget() {
    return Error(ErrorKind::TooLarge, "value too large to read: it would take more memory than its text allows");
}
Error invalid_length(std::size_t len, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", len, expected));
}

}  // namespace quillmere::base::json

#include "base/json.hpp"

#include <algorithm>
#include <bitset>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

std::string text_position(std::string_view text, std::size_t offset) {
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


// Runs the parser over [begin, end) of `whole` (all of it, for parse()),
// with the reader's error texts and positions in the whole text.
template <class Handler>
Status run_parser(boost::json::basic_parser<Handler>& p, std::string_view whole, std::size_t begin, std::size_t end) {
    const std::string_view text = whole.substr(begin, end - begin);
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        namespace bj = boost::json;
        std::string what;
        if (ec == bj::error::too_deep) what = "recursion limit exceeded";
        else if (ec == bj::error::exponent_overflow) {
            // A number too large for a double.
            return fail(ErrorKind::TooLarge, std::string(kNumberOutOfRange) + text_position(whole, begin + n + 1));
        } else if (ec == bj::error::incomplete) what = "EOF while parsing a value";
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
        return fail(what + text_position(whole, begin + n + 1));
    }
    for (std::size_t i = n; i < text.size(); ++i) {
        if (!is_json_white_space(text[i])) return fail("trailing characters" + text_position(whole, begin + i + 1));
    }
    if (!p.done()) return fail("EOF while parsing a value" + text_position(whole, begin + text.size()));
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
    if (auto ok = run_parser(p, text, 0, text.size()); !ok) return std::unexpected(std::move(ok.error()));
    return p.handler().take();
}

Status check(std::string_view text, unsigned max_depth) {
    boost::json::basic_parser<Checker> p(options(max_depth));
    return run_parser(p, text, 0, text.size());
}

// ---- reading text ------------------------------------------------------------

namespace {

constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kEndOfText = "EOF while parsing a value";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters that follow a backslash in an escape of two bytes.
constexpr auto kShortEscape = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
    return t;
}();

// The first byte from `i` on that is a quotation mark, a backslash or a
// control character (text.size() if none); `high` gathers the top bits of the
// bytes passed over, so that it is zero while they are all ASCII.
std::size_t find_special(std::string_view text, std::size_t i, unsigned& high) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        const auto top = static_cast<unsigned>(_mm_movemask_epi8(x));
        if (mask != 0) {
            const auto at = static_cast<unsigned>(__builtin_ctz(mask));
            high |= top & ((1u << at) - 1);
            return i + at;
        }
        high |= top;
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        high |= c & 0x80u;
    }
    return n;
}

// Offset of the first byte that starts no UTF-8 sequence (RFC 3629), or s.size().
std::size_t first_invalid_utf8(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Length, and the range of the second byte (it rules out overlong
        // forms, surrogates and code points past U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) len = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
        else return i;
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
        else if (lead == 0xF0) lo = 0x90;
        else if (lead == 0xF4) hi = 0x8F;
        if (n - i < len) return i;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
        }
        i += len;
    }
    return n;
}

// Whether the bytes are UTF-8: a short run looked at here, a long one by
// simdjson's validator (faster past a dozen bytes or so).
bool is_utf8(const char* p, std::size_t n) {
    if (n < 16) return first_invalid_utf8({p, n}) == n;
    return simdjson::validate_utf8(p, n);
}

// Whether an integer's text (sign and digits, no leading zeros) is past
// u64's range, or below i64's when negative.
bool beyond_integers(std::string_view t) {
    const bool negative = t.front() == '-';
    const std::string_view digits = t.substr(negative ? 1 : 0);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() != limit.size() ? digits.size() > limit.size() : digits > limit;
}

// Whether `tail` (the text from a byte that starts no valid sequence to its
// end) is too short for the sequence its first byte starts, whatever the
// bytes it has.
bool cut_utf8(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t len = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    return tail.size() < len;
}

// The span [begin, end) of `whole`, already checked, as parse() reads it:
// numbers come out exactly as in a tree, and one too large for a double fails
// as it does there, with its position in the whole text.
Result<Value> parse_span(std::string_view whole, std::size_t begin, std::size_t end) {
    boost::json::basic_parser<TreeBuilder> p(options(kDefaultMaxDepth));
    if (auto ok = run_parser(p, whole, begin, end); !ok) return std::unexpected(std::move(ok.error()));
    return p.handler().take();
}

}  // namespace

void TextReader::fail_at(std::size_t at, std::string_view what) {
    if (failure_) return;
    // A byte that is not ASCII where something else should stand is bad text.
    if (what == kExpectedValue && at < text_.size() && static_cast<unsigned char>(text_[at]) >= 0x80) {
        what = kInvalidUnicode;
    }
    failure_ = Error(std::string(what) + text_position(text_, at + 1));
}

// A byte where a value, a key or a delimiter should stand.
void TextReader::fail_unexpected(std::size_t at) {
    if (at >= text_.size()) fail_at(text_.size(), kEndOfText);
    else fail_at(at, kExpectedValue);
}

// A malformation inside the string that opens at `open`: a byte before it
// that is not UTF-8 comes first.
void TextReader::fail_in_string(std::size_t open, std::size_t at, std::string_view what, std::size_t checked_to) {
    const std::string_view before = text_.substr(open + 1, std::min(at, checked_to) - open - 1);
    const std::size_t bad = first_invalid_utf8(before);
    if (bad == before.size()) {
        fail_at(at, what);
        return;
    }
    // A character that the end of the text cuts short is the text's end.
    const std::size_t lead = open + 1 + bad;
    if (cut_utf8(text_.substr(lead))) fail_at(text_.size(), kEndOfText);
    else fail_at(lead, kInvalidUnicode);
}

bool TextReader::at_end() {
    if (pos_ < text_.size()) return false;
    fail_at(text_.size(), kEndOfText);
    return true;
}

bool TextReader::open(std::size_t at) {
    if (depth_ >= kDefaultMaxDepth) {
        fail_at(at, "recursion limit exceeded");
        return false;
    }
    ++depth_;
    return true;
}

std::size_t TextReader::scan_escape(std::size_t at, std::size_t open) {
    const std::size_t n = text_.size();
    // The parser takes the escape's bytes as they come: only text before it
    // is looked at as UTF-8 first.
    auto fail_in_escape = [&](std::size_t where, std::string_view what) { fail_in_string(open, where, what, at); };
    std::size_t i = at + 1;
    if (i >= n) {
        fail_in_escape(n, kEndOfText);
        return n;
    }
    switch (text_[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return i + 1;
        case 'u': break;
        default: fail_in_escape(i, kExpectedValue); return i;
    }
    // The parser's places for faults here depend on how much text is left:
    // with room for a pair of escapes, it takes each escape's four digits at
    // once (a bad digit is placed by how many of the first three are good).
    const bool at_once = n - i > 10;
    // Four hex digits from `from` into cp.
    auto hex4 = [&](std::size_t from, std::size_t base, unsigned& cp) {
        std::size_t good = 0;
        bool bad = false;
        for (std::size_t j = from; j < from + 4; ++j) {
            if (j >= n) {
                fail_in_escape(n, kEndOfText);
                return false;
            }
            const int d = hex_digit_value(text_[j]);
            if (d >= 0) {
                cp = cp * 16 + static_cast<unsigned>(d);
                good += j < from + 3 ? 1 : 0;
            } else if (!at_once) {
                fail_in_escape(j, "expected hex digit");
                return false;
            } else {
                bad = true;
            }
        }
        if (bad) fail_in_escape(base + good, "expected hex digit");
        return !bad;
    };
    const std::size_t u = i;
    unsigned cp = 0;
    if (!hex4(u + 1, u, cp)) return n;
    i = u + 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail_in_escape(at_once ? u : i, "lone surrogate in hex escape");
        return i;
    }
    if (cp < 0xD800 || cp > 0xDBFF) return i;
    // A leading surrogate: the trailing one must follow as an escape.
    for (char want : {'\\', 'u'}) {
        if (i >= n) {
            fail_in_escape(n, kEndOfText);
            return n;
        }
        if (text_[i] != want) {
            fail_in_escape(i, kExpectedValue);
            return i;
        }
        ++i;
    }
    unsigned low = 0;
    if (!hex4(i, i, low)) return n;
    // (A whole pair of escapes always leaves room to take digits at once.)
    if (low < 0xDC00 || low > 0xDFFF) {
        fail_in_escape(i, "lone surrogate in hex escape");
        return i;
    }
    return i + 4;
}

std::size_t TextReader::scan_string(std::size_t open, bool& escaped) {
    unsigned high = 0;
    const std::size_t i = find_special(text_, open + 1, high);
    // Most strings are ASCII without escapes; the rest is kept out of this path.
    if (i < text_.size() && text_[i] == '"' && high == 0) [[likely]] return i + 1;
    return scan_string_rest(open, i, high, escaped);
}

std::size_t TextReader::scan_string_rest(std::size_t open, std::size_t i, unsigned high, bool& escaped) {
    for (;; i = find_special(text_, i, high)) {
        if (i >= text_.size()) {
            fail_in_string(open, i, kEndOfText);
            return i;
        }
        const char c = text_[i];
        if (c == '"') break;
        if (c != '\\') {
            fail_in_string(open, i, kExpectedValue);  // a control character
            return i;
        }
        escaped = true;
        // Two-byte escapes one after another cost no more than plain bytes.
        while (i + 1 < text_.size() && text_[i] == '\\' && kShortEscape[static_cast<unsigned char>(text_[i + 1])]) i += 2;
        if (i < text_.size() && text_[i] == '\\') {
            i = scan_escape(i, open);
            if (failed()) return i;
        }
    }
    // Escapes are ASCII, so the raw bytes are UTF-8 exactly when the text is.
    if (high != 0 && !is_utf8(text_.data() + open + 1, i - open - 1)) {
        fail_in_string(open, i, kInvalidUnicode);
    }
    return i + 1;
}

std::size_t TextReader::scan_number(std::size_t start, bool& integer) {
    const std::size_t n = text_.size();
    integer = true;
    std::size_t i = start;
    auto digits = [&] {
        while (i < n && is_digit(text_[i])) ++i;
    };
    if (text_[i] == '-' && ++i >= n) {
        fail_at(n, kEndOfText);
        return n;
    }
    if (text_[i] == '0') {
        ++i;
    } else if (is_digit(text_[i])) {
        digits();
    } else {
        fail_unexpected(i);
        return i;
    }
    if (i < n && text_[i] == '.') {
        integer = false;
        if (++i >= n) {
            // The parser's own quirk: past the widest integer it takes the
            // end here for the text's end, else for a missing digit.
            const std::string_view whole = text_.substr(start, i - 1 - start);
            fail_at(n, beyond_integers(whole) ? kEndOfText : kExpectedValue);
            return n;
        }
        if (!is_digit(text_[i])) {
            fail_unexpected(i);
            return i;
        }
        digits();
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
        integer = false;
        if (++i >= n) {
            fail_at(n, kEndOfText);
            return n;
        }
        if ((text_[i] == '+' || text_[i] == '-') && ++i >= n) {
            fail_at(n, kExpectedValue);
            return n;
        }
        if (!is_digit(text_[i])) {
            fail_unexpected(i);
            return i;
        }
        digits();
    }
    return i;
}

void TextReader::scan_literal(std::string_view word) {
    // With the whole word's length left, it is compared at once and a
    // mismatch is placed at its start; closer to the end, byte by byte.
    const std::size_t left = text_.size() - pos_;
    if (left >= word.size()) {
        if (text_.compare(pos_, word.size(), word) != 0) {
            fail_unexpected(pos_);
            return;
        }
        pos_ += word.size();
        return;
    }
    for (std::size_t k = 0; k < left; ++k) {
        if (text_[pos_ + k] != word[k]) {
            fail_unexpected(pos_ + k);
            return;
        }
    }
    fail_at(text_.size(), kEndOfText);
}

TextReader::Next TextReader::peek() {
    if (failed()) return Next::Null;
    skip_white_space();
    if (at_end()) return Next::Null;
    switch (text_[pos_]) {
        case 'n': return Next::Null;
        case 't': case 'f': return Next::Bool;
        case '"': return Next::String;
        case '[': return Next::Array;
        case '{': return Next::Object;
        case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            return Next::Number;
        default: fail_unexpected(pos_); return Next::Null;
    }
}

bool TextReader::skip_key() {
    if (text_[pos_] != '"') {
        fail_unexpected(pos_);
        return false;
    }
    bool escaped = false;
    const std::size_t end = scan_string(pos_, escaped);
    if (failed()) return false;
    pos_ = end;
    return colon();
}

bool TextReader::colon() {
    skip_white_space();
    if (at_end()) return false;
    if (text_[pos_] != ':') {
        fail_unexpected(pos_);
        return false;
    }
    ++pos_;
    return true;
}

void TextReader::skip() {
    if (failed()) return;
    // Which of the containers opened here are objects, by depth.
    std::bitset<kDefaultMaxDepth + 1> in_object;
    const unsigned base = depth_;
    for (;;) {
        // A value.
        skip_white_space();
        if (at_end()) return;
        const char c = text_[pos_];
        if (c == '"') {
            bool escaped = false;
            const std::size_t end = scan_string(pos_, escaped);
            if (failed()) return;
            pos_ = end;
        } else if (c == '{' || c == '[') {
            if (!open(pos_)) return;
            in_object[depth_] = c == '{';
            ++pos_;
            skip_white_space();
            if (at_end()) return;
            if (text_[pos_] == (c == '{' ? '}' : ']')) {
                ++pos_;
                --depth_;
            } else if (c == '[') {
                continue;
            } else {
                if (!skip_key()) return;
                continue;
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            scan_literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
            if (failed()) return;
        } else if (c == '-' || is_digit(c)) {
            bool integer = false;
            const std::size_t end = scan_number(pos_, integer);
            if (failed()) return;
            pos_ = end;
        } else {
            fail_unexpected(pos_);
            return;
        }
        // After a value: close what ends here, then on to the next member or element.
        for (;;) {
            if (depth_ == base) {
                first_ = false;
                return;
            }
            skip_white_space();
            if (at_end()) return;
            const bool object = in_object[depth_];
            const char d = text_[pos_];
            if (d == (object ? '}' : ']')) {
                ++pos_;
                --depth_;
                continue;
            }
            if (d != ',') {
                fail_unexpected(pos_);
                return;
            }
            ++pos_;
            if (object) {
                skip_white_space();
                if (at_end() || !skip_key()) return;
            }
            break;
        }
    }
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
    std::string out;
    if (auto ok = string_into(out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

Status TextReader::string_into(std::string& out) {
    if (failed()) return {};
    bool escaped = false;
    const std::size_t end = scan_string(pos_, escaped);
    if (failed()) return {};
    const std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 2);
    // The decoded text is never longer than the raw one.
    if (raw.size() >= sizeof(std::string) / 2 && !charge(raw.size() + 1)) return std::unexpected(over_budget());
    pos_ = end;
    if (escaped) {
        out.clear();
        decode_string(raw, out);
    } else {
        out.assign(raw);
    }
    return {};
}

std::string_view TextReader::name() {
    if (failed()) return {};
    bool escaped = false;
    const std::size_t end = scan_string(pos_, escaped);
    if (failed()) return {};
    const std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 2);
    pos_ = end;
    if (!escaped) return raw;
    scratch_.clear();
    decode_string(raw, scratch_);
    return scratch_;
}

bool TextReader::boolean() {
    if (failed()) return false;
    const bool b = text_[pos_] == 't';
    scan_literal(b ? "true" : "false");
    return b;
}

void TextReader::null() {
    if (!failed()) scan_literal("null");
}

Value TextReader::number() {
    if (failed()) return Value();
    const std::size_t start = pos_;
    bool integer = false;
    const std::size_t end = scan_number(start, integer);
    if (failed()) return Value();
    pos_ = end;
    const std::string_view t = text_.substr(start, end - start);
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
    auto v = parse_span(text_, start, end);
    if (!v) {
        failure_ = std::move(v.error());
        return Value();
    }
    return std::move(*v);
}

Result<Value> TextReader::value() {
    peek();
    if (failed()) return std::unexpected(*failure_);
    const std::size_t start = pos_;
    skip();
    // The value is kept: a number in it too large for a double fails, and
    // before a fault further on.
    auto v = parse_span(text_, start, failed() ? text_.size() : pos_);
    if (!v && (!failed() || v.error().is(ErrorKind::TooLarge))) failure_ = v.error();
    if (failed()) return std::unexpected(*failure_);
    return v;
}

std::string TextReader::describe() {
    switch (peek()) {
        case Next::Null:
            null();
            return describe_unexpected(Value());
        case Next::Bool: return describe_unexpected(Value(boolean()));
        case Next::Number: return describe_unexpected(number());
        case Next::String: {
            bool escaped = false;
            const std::size_t end = scan_string(pos_, escaped);
            if (failed()) return {};
            // Only the start is shown; the rest costs nothing.
            const std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 2);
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

void TextReader::begin(char bracket) {
    if (failed()) return;
    skip_white_space();
    if (at_end()) return;
    if (text_[pos_] != bracket) {
        fail_unexpected(pos_);
        return;
    }
    if (!open(pos_)) return;
    ++pos_;
    first_ = true;
}

void TextReader::begin_object() { begin('{'); }
void TextReader::begin_array() { begin('['); }

bool TextReader::next_key(std::string_view& key) {
    if (failed()) return false;
    skip_white_space();
    if (at_end()) return false;
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (!first_) {
        if (c != ',') {
            fail_unexpected(pos_);
            return false;
        }
        ++pos_;
        skip_white_space();
        if (at_end()) return false;
        c = text_[pos_];
    }
    if (c != '"') {
        fail_unexpected(pos_);
        return false;
    }
    first_ = false;
    key = name();
    return !failed() && colon();
}

bool TextReader::next_element() {
    if (failed()) return false;
    skip_white_space();
    if (at_end()) return false;
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (!first_) {
        if (c != ',') {
            fail_unexpected(pos_);
            return false;
        }
        ++pos_;
    }
    first_ = false;
    return true;
}

std::size_t TextReader::count_elements() {
    const Mark m = mark();
    std::size_t n = 0;
    begin_array();
    while (next_element()) {
        skip();
        ++n;
    }
    rewind(m);
    return n;
}

std::size_t TextReader::count_members() {
    const Mark m = mark();
    std::size_t n = 0;
    begin_object();
    std::string_view key;
    while (next_key(key)) {
        skip();
        ++n;
    }
    rewind(m);
    return n;
}

Status TextReader::finish() {
    if (!failed()) {
        skip_white_space();
        if (pos_ < text_.size()) fail_at(pos_, "trailing characters");
    }
    if (failed()) return std::unexpected(*failure_);
    return {};
}

Status TextReader::check_text(std::string_view text) {
    TextReader r(text, 0);
    r.skip();
    return r.finish();
}

bool TextReader::charge(std::size_t bytes) {
    if (bytes > budget_) {
        budget_ = 0;
        return false;
    }
    budget_ -= bytes;
    return true;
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
std::string quoted_text(std::string_view s) {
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
        case Value::Kind::String: return "string " + quoted_text(v.as_string());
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

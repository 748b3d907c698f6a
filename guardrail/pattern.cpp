#include "guardrail/pattern.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quillmere::guardrail::detail {

namespace {

[[noreturn]] void internal_fault(std::string_view what) {
    std::fprintf(stderr, "guardrail: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void append_range(std::string& out, char32_t lo, char32_t hi) {
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(lo));
    if (hi != lo) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(hi));
}

const icu::UnicodeSet& word_set() {
    static const icu::UnicodeSet set = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet s(icu::UnicodeString(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"), status);
        if (U_FAILURE(status)) internal_fault("word character set");
        s.freeze();  // read-only from here on, safe to share between threads
        return s;
    }();
    return set;
}

std::string build_word_class() {
    const icu::UnicodeSet& set = word_set();
    std::string out;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        append_range(out, static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i)));
    }
    return out;
}

std::string build_white_space_class() {
    std::string out;
    char32_t lo = 0;
    bool open = false;
    for (char32_t c = 0; c <= 0x3000 + 1; ++c) {
        bool in = base::is_white_space(c);
        if (in && !open) lo = c, open = true;
        if (!in && open) append_range(out, lo, c - 1), open = false;
    }
    return out;
}

// Bodies of RE2 character classes (no brackets): Unicode White_Space, and
// the Unicode word characters (Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control).
const std::string& white_space_class_body() {
    static const std::string body = build_white_space_class();
    return body;
}

const std::string& word_class_body() {
    static const std::string body = build_word_class();
    return body;
}

bool is_word_char(char32_t c) { return word_set().contains(static_cast<UChar32>(c)); }

// Expands the placeholders %s, %w, %b and %e (see Pattern's constructor).
std::string expand_source(std::string_view source) {
    const std::string& ws = white_space_class_body();
    const std::string& word = word_class_body();
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c != '%' || i + 1 == source.size()) {
            out += c;
            continue;
        }
        char k = source[++i];
        if (k == 's') {
            out += ws;
        } else if (k == 'w') {
            out += word;
        } else if (k == 'b') {
            out += "(?:^|(?-i:[^" + word + "]))";
        } else if (k == 'e') {
            out += "(?:$|(?-i:[^" + word + "]))";
        } else {
            out += '%';
            out += k;
        }
    }
    return out;
}

std::unique_ptr<RE2> compile(const std::string& source) {
    RE2::Options opts;
    opts.set_log_errors(false);
    // The word class is large; give RE2 room for its program and DFA cache.
    opts.set_max_mem(64 << 20);
    auto re = std::make_unique<RE2>(source, opts);
    if (!re->ok()) internal_fault("pattern does not compile: " + re->error());
    return re;
}

bool is_ascii_word(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

Pattern::Pattern(std::string_view source, PatternOptions options)
    : source_(expand_source(source)),
      re_(compile(source_)),
      lead_(source.find("%b") != std::string_view::npos),
      trail_(source.find("%e") != std::string_view::npos) {
    if (!options.boundary_tail.empty()) tail_ = compile("(?:" + std::string(options.boundary_tail) + ")$");
    if (!options.group1.empty()) group1_ = compile(std::string(options.group1));
    leftmost_start_ = options.leftmost_start;
    if (!leftmost_start_) {
        filter_sources_.push_back(source_);
    } else {
        for (std::string_view r : options.required) {
            if (!r.empty()) filter_sources_.push_back(expand_source(r));
        }
    }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<Match> Pattern::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    re2::StringPiece whole;
    const re2::StringPiece piece(text.data(), text.size());
    if (leftmost_start_) {
        auto start = leftmost_start_(text, from);
        if (!start) return std::nullopt;
        // Anchored, RE2's DFA follows a single start. Should the finder ever
        // disagree with RE2, RE2's own search has the last word.
        if (!re_->Match(piece, *start, text.size(), RE2::ANCHOR_START, &whole, 1) &&
            !re_->Match(piece, *start, text.size(), RE2::UNANCHORED, &whole, 1)) {
            return std::nullopt;
        }
    } else if (!re_->Match(piece, from, text.size(), RE2::UNANCHORED, &whole, 1)) {
        return std::nullopt;
    }
    Match m{static_cast<std::size_t>(whole.data() - text.data()), 0};
    m.end = m.begin + whole.size();
    if (lead_ && m.begin < m.end) {
        // The match proper starts with a word character; a non-word one in
        // front of it is the context (at the start of the text there is none).
        std::size_t next = m.begin;
        if (!is_word_char(base::next_code_point(text, next))) m.begin = next;
    }
    if (trail_ && m.end > m.begin) {
        // Only the end of the text ends a path without consuming context, and
        // then the match proper ends in an ASCII word character.
        std::size_t before = m.end;
        const char32_t last = base::prev_code_point(text, before);
        if (m.end < text.size() || !is_ascii_word(last)) {
            bool ends_in_context = true;
            if (tail_) {
                const std::size_t window = std::max(m.begin, before >= 64 ? before - 64 : std::size_t{0});
                ends_in_context = RE2::PartialMatch(re2::StringPiece(text.data() + window, before - window), *tail_);
            }
            if (ends_in_context) m.end = before;
        }
    }
    return m;
}

std::string_view Pattern::group1_of(std::string_view text, Match m) const {
    if (!group1_) return {};
    re2::StringPiece g;
    const re2::StringPiece piece(text.data(), m.end);
    if (!group1_->Match(piece, m.begin, m.end, RE2::ANCHOR_START, &g, 1)) return {};
    return {g.data(), g.size()};
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    const bool is_template = replacement.find('$') != std::string_view::npos;
    std::string out;
    std::size_t copied = 0;  // end of the last match; text before it is done
    while (copied <= text.size()) {
        // A leading boundary looks at the code point before the match, which
        // may be the last one of the previous match.
        std::size_t from = copied;
        if (lead_ && from > 0) base::prev_code_point(text, from);
        auto m = find(text, from);
        if (m && m->begin < copied) m = find(text, copied);
        if (!m) break;
        out.append(text.substr(copied, m->begin - copied));
        if (!is_template) {
            out.append(replacement);
        } else {
            for (std::size_t i = 0; i < replacement.size(); ++i) {
                const char c = replacement[i];
                const char n = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
                if (c == '$' && n == '$') {
                    out += '$';
                    ++i;
                } else if (c == '$' && n == '1') {
                    out.append(group1_of(text, *m));
                    ++i;
                } else {
                    out += c;
                }
            }
        }
        if (m->end == m->begin) {
            // An empty match replaces nothing itself; step over one code point.
            if (m->end == text.size()) {
                copied = text.size() + 1;
                break;
            }
            std::size_t next = m->end;
            base::next_code_point(text, next);
            out.append(text.substr(m->end, next - m->end));
            copied = next;
            continue;
        }
        copied = m->end;
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

}  // namespace quillmere::guardrail::detail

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

bool is_word_char(char32_t c) { return word_set().contains(static_cast<UChar32>(c)); }

namespace {

// The long s (C5 BF) at text[i], which folds with s.
bool long_s_at(std::string_view text, std::size_t i) {
    return i + 1 < text.size() && text[i] == '\xC5' && text[i + 1] == '\xBF';
}

// The Kelvin sign (E2 84 AA) at text[i], which folds with k.
bool kelvin_at(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x84' && text[i + 2] == '\xAA';
}

bool same_folded(char c, char w) { return c == w || (w >= 'a' && w <= 'z' && c == static_cast<char>(w - 32)); }

}  // namespace

std::size_t folded_prefix(std::string_view text, std::size_t i, std::string_view word) {
    for (const char w : word) {
        if (i >= text.size()) return std::string_view::npos;
        if (same_folded(text[i], w)) {
            ++i;
        } else if (w == 's' && long_s_at(text, i)) {
            i += 2;
        } else if (w == 'k' && kelvin_at(text, i)) {
            i += 3;
        } else {
            return std::string_view::npos;
        }
    }
    return i;
}

std::size_t folded_suffix(std::string_view text, std::size_t end, std::string_view word) {
    std::size_t i = end;
    for (auto w = word.rbegin(); w != word.rend(); ++w) {
        if (i == 0) return std::string_view::npos;
        if (same_folded(text[i - 1], *w)) {
            --i;
        } else if (*w == 's' && i >= 2 && long_s_at(text, i - 2)) {
            i -= 2;
        } else if (*w == 'k' && i >= 3 && kelvin_at(text, i - 3)) {
            i -= 3;
        } else {
            return std::string_view::npos;
        }
    }
    return i;
}

Pattern::Pattern(std::string_view source, PatternOptions options)
    : source_(expand_source(source)),
      re_(compile(source_)),
      lead_(source.find("%b") != std::string_view::npos),
      trail_(source.find("%e") != std::string_view::npos) {
    tail_ = std::string(options.boundary_tail);
    for (std::string_view words = options.group1; !words.empty();) {
        const std::size_t bar = std::min(words.find('|'), words.size());
        group1_.emplace_back(words.substr(0, bar));
        words.remove_prefix(std::min(bar + 1, words.size()));
    }
    leftmost_start_ = options.leftmost_start;
    for (std::string_view r : options.required) {
        if (!r.empty()) filter_sources_.push_back(expand_source(r));
    }
    if (filter_sources_.empty()) filter_sources_.push_back(source_);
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
        if (start->match) return start->match;
        // Anchored, RE2's DFA follows a single start. Should the finder ever
        // disagree with RE2, RE2's own search has the last word.
        if (!re_->Match(piece, start->start, text.size(), RE2::ANCHOR_START, &whole, 1) &&
            !re_->Match(piece, start->start, text.size(), RE2::UNANCHORED, &whole, 1)) {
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
            if (!tail_.empty()) {
                const std::size_t tail = folded_suffix(text, before, tail_);
                ends_in_context = tail != std::string_view::npos && tail >= m.begin;
            }
            if (ends_in_context) m.end = before;
        }
    }
    return m;
}

std::string_view Pattern::group1_of(std::string_view text, Match m) const {
    const std::string_view match = text.substr(m.begin, m.end - m.begin);
    if (match.empty()) return {};
    const char first = match[0];
    for (const std::string& word : group1_) {
        // Beyond ASCII only s and k fold (the long s, the Kelvin sign).
        if (!same_folded(first, word[0]) && !(word[0] == 's' && first == '\xC5') &&
            !(word[0] == 'k' && first == '\xE2')) {
            continue;
        }
        const std::size_t end = folded_prefix(match, 0, word);
        if (end != std::string_view::npos) return match.substr(0, end);
    }
    return {};
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    const bool is_template = replacement.find('$') != std::string_view::npos;
    std::string out;
    // Replacements are mostly no longer than what they replace; growing a
    // large text step by step costs more than the search.
    out.reserve(text.size());
    std::size_t copied = 0;  // end of the last match; text before it is done
    // Past that, the rest is taken to grow as the part done did: a text
    // packed with short findings can grow to several times its size.
    auto room_for = [&](std::size_t more, std::size_t done) {
        const std::size_t need = out.size() + more;
        if (need <= out.capacity()) return;
        const double rate = static_cast<double>(need) / static_cast<double>(std::max<std::size_t>(done, 1));
        const auto projected = static_cast<std::size_t>(rate * static_cast<double>(text.size()));
        out.reserve(std::max(need, projected + projected / 8));
    };
    while (copied <= text.size()) {
        // A leading boundary looks at the code point before the match, which
        // may be the last one of the previous match.
        std::size_t from = copied;
        if (lead_ && from > 0) base::prev_code_point(text, from);
        auto m = find(text, from);
        if (m && m->begin < copied) m = find(text, copied);
        if (!m) break;
        room_for(m->begin - copied + replacement.size() + 64, m->end);
        out.append(text.substr(copied, m->begin - copied));
        if (!is_template) {
            out.append(replacement);
        } else {
            for (std::size_t i = 0; i < replacement.size();) {
                const std::size_t dollar = std::min(replacement.find('$', i), replacement.size());
                out.append(replacement.substr(i, dollar - i));
                i = dollar;
                if (i == replacement.size()) break;
                const char n = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
                if (n == '$') {
                    out += '$';
                    i += 2;
                } else if (n == '1') {
                    out.append(group1_of(text, *m));
                    i += 2;
                } else {
                    out += '$';
                    ++i;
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
    if (copied < text.size()) {
        room_for(text.size() - copied, text.size());
        out.append(text.substr(copied));
    }
    return out;
}

}  // namespace quillmere::guardrail::detail

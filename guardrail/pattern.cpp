#include "guardrail/pattern.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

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

std::string build_word_class() {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"), status);
    if (U_FAILURE(status)) internal_fault("word character set");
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

std::size_t code_point_before(std::string_view text, std::size_t i) {
    if (i == 0) return 0;
    base::prev_code_point(text, i);
    return i;
}

}  // namespace

const std::string& white_space_class_body() {
    static const std::string body = build_white_space_class();
    return body;
}

const std::string& word_class_body() {
    static const std::string body = build_word_class();
    return body;
}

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
            out += "(?:^|(?-i:[^" + word + "]))(?P<b>)";
        } else if (k == 'e' && i + 1 < source.size()) {
            out += fmt::format("(?P<e{}>)(?:$|(?-i:[^{}]))", source[++i], word);
        } else {
            out += '%';
            out += k;
        }
    }
    return out;
}

Pattern::Pattern(std::string_view source) : source_(expand_source(source)) {
    RE2::Options opts;
    opts.set_log_errors(false);
    // The word class is large; give RE2 room for its program and DFA cache.
    opts.set_max_mem(64 << 20);
    re_ = std::make_unique<RE2>(source_, opts);
    if (!re_->ok()) internal_fault("pattern does not compile: " + re_->error());
    groups_ = re_->NumberOfCapturingGroups();
    std::vector<bool> named(static_cast<std::size_t>(groups_) + 1, false);
    for (const auto& [name, index] : re_->NamedCapturingGroups()) {
        named[static_cast<std::size_t>(index)] = true;
        if (name == "b") begin_mark_ = index;
        else if (name.starts_with('e')) end_marks_.push_back(index);
    }
    for (int g = 1; g <= groups_; ++g) {
        if (!named[static_cast<std::size_t>(g)]) own_.push_back(g);
    }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<Pattern::Found> Pattern::search(std::string_view text, std::size_t from, bool want_groups) const {
    if (from > text.size()) return std::nullopt;
    const bool marks = begin_mark_ >= 0 || !end_marks_.empty();
    const int n = (marks || want_groups) ? groups_ + 1 : 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
    const re2::StringPiece piece(text.data(), text.size());
    if (!re_->Match(piece, from, text.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
    auto offset = [&](const char* p) { return static_cast<std::size_t>(p - text.data()); };
    Found f;
    f.match.begin = offset(sub[0].data());
    f.match.end = f.match.begin + sub[0].size();
    if (begin_mark_ >= 0) f.match.begin = offset(sub[static_cast<std::size_t>(begin_mark_)].data());
    for (int e : end_marks_) {
        const auto& g = sub[static_cast<std::size_t>(e)];
        if (g.data() != nullptr) {
            f.match.end = offset(g.data());
            break;
        }
    }
    if (want_groups) {
        for (int g : own_) {
            const auto& s = sub[static_cast<std::size_t>(g)];
            f.own_groups.emplace_back(s.data() ? std::string_view(s.data(), s.size()) : std::string_view());
        }
    }
    return f;
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t from) const {
    auto f = search(text, from, false);
    if (!f) return std::nullopt;
    return f->match;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    const bool is_template = replacement.find('$') != std::string_view::npos;
    std::string out;
    std::size_t copied = 0;  // end of the last match; text before it is done
    while (copied <= text.size()) {
        // A leading boundary looks at the code point before the match, which
        // may be the last one of the previous match.
        std::size_t from = begin_mark_ >= 0 ? code_point_before(text, copied) : copied;
        auto f = search(text, from, is_template);
        if (f && f->match.begin < copied) f = search(text, copied, is_template);
        if (!f) break;
        const Match m = f->match;
        out.append(text.substr(copied, m.begin - copied));
        if (!is_template) {
            out.append(replacement);
        } else {
            for (std::size_t i = 0; i < replacement.size(); ++i) {
                char c = replacement[i];
                if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
                    out += '$';
                    ++i;
                } else if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
                           replacement[i + 1] <= '9') {
                    std::size_t n = 0;
                    while (i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
                        n = n * 10 + static_cast<std::size_t>(replacement[++i] - '0');
                        if (n > f->own_groups.size()) n = f->own_groups.size() + 1;
                    }
                    if (n >= 1 && n <= f->own_groups.size()) out.append(f->own_groups[n - 1]);
                } else {
                    out += c;
                }
            }
        }
        if (m.end == m.begin) {
            // An empty match replaces nothing itself; step over one code point.
            if (m.end == text.size()) {
                copied = text.size() + 1;
                break;
            }
            std::size_t next = m.end;
            base::next_code_point(text, next);
            out.append(text.substr(m.end, next - m.end));
            copied = next;
            continue;
        }
        copied = m.end;
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

}  // namespace quillmere::guardrail::detail

#pragma once
// A compiled rule pattern: RE2 (linear time in the text) plus Unicode word
// boundaries, which RE2 only knows for ASCII.
//
// A word boundary is written into the RE2 source as a test of the
// neighbouring code point, which the match then includes as context:
//   %b  before the match: start of text or a non-word code point
//   %e  after it: end of text or a non-word code point
// Keeping the test inside RE2 keeps one search linear: testing candidates in
// a loop of our own would restart a long search at every failed candidate.
// Searches ask RE2 for the whole match only (its DFA); capture groups would
// send every long match through RE2's much slower NFA. The context is then
// cut off again by the rules in `Pattern::find`, which rely on how the rule
// sources are written:
//   - %b stands at the start of every path and is followed by a word
//     character;
//   - a trailing context ends a path; the text before it ends in an ASCII
//     word character, or in a non-word one whose context is a word
//     character that cannot continue the token (written out, e.g.
//     `-(?-i:[%w])`);
//   - when only some paths end in a context, `boundary_tail` is a word that
//     exactly the text of those paths ends with.
// Per match, the recovery is plain code: a further RE2 search costs more
// than a short match itself, and texts can be packed with short matches.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quillmere::guardrail::detail {

struct Match {
    std::size_t begin = 0;  // byte offsets into the searched text
    std::size_t end = 0;
};

// What a start finder tells of the leftmost match at or after `from`.
struct Leftmost {
    std::size_t start = 0;       // where RE2's match begins, a leading context included
    std::optional<Match> match;  // the match as `Pattern::find` gives it, where the finder is sure of it
};

// The leftmost match starting at or after `from`, found in one linear pass;
// nullopt when there is none.
using StartFinder = std::optional<Leftmost> (*)(std::string_view text, std::size_t from);

struct PatternOptions {
    // Empty: every path ends in a trailing context (if the source has one).
    // Otherwise the word (lower-case ASCII, matched as `folded_prefix` does)
    // that the text of exactly those paths ends with.
    std::string_view boundary_tail;
    // For a template's $1 when capture group 1 opens the match (after %b) and
    // is a case-insensitive choice of prefix-free words: the words, separated
    // by "|" (lower-case ASCII, matched as `folded_prefix` does).
    std::string_view group1;
    // Where the leftmost match at or after `from` starts, so that RE2 only
    // matches anchored there: for a pattern whose counted repeat lets crafted
    // text blow up RE2's DFA (which then falls back to its slow NFA), or
    // whose matches can be short and many (where the finder is sure of the
    // whole match, RE2 is not asked at all; an anchored match skips RE2's
    // reverse search for the start). The finder may answer early, never late:
    // where it is unsure it gives the earliest position it cannot rule out.
    StartFinder leftmost_start = nullptr;
    // With leftmost_start: counter-free regexes that each match somewhere in
    // every text the pattern matches; they stand in for the pattern in a
    // multi-pattern prefilter (none given: the pattern itself is searched).
    std::array<std::string_view, 2> required{};
};

// End of `word` (lower-case ASCII or exact UTF-8) matched at text[i] in the
// way of RE2's (?i): ASCII letters in either case, and s and k also as the
// long s and the Kelvin sign they fold with; npos when it does not match.
std::size_t folded_prefix(std::string_view text, std::size_t i, std::string_view word);
// The same for `word` ending just before text[end]: where it starts, or npos.
std::size_t folded_suffix(std::string_view text, std::size_t end, std::string_view word);

// A word character as the %w class and the boundaries take it.
bool is_word_char(char32_t c);

class Pattern {
public:
    // The source's placeholders are expanded first: %s (white space) and %w
    // (word characters), meant inside brackets, and %b / %e (the boundary
    // contexts above). A pattern that does not compile is a fault of the
    // program and aborts.
    explicit Pattern(std::string_view source, PatternOptions options = {});
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // Leftmost-first match starting at or after `from`; the whole text is the
    // context for ^, $ and boundaries.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

    // Every non-overlapping match replaced. A replacement containing "$" is a
    // template: $1 is the text of capture group 1, $$ a dollar sign.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

    // The expanded source, as RE2 sees it.
    const std::string& source() const { return source_; }
    // What a multi-pattern prefilter may search for: the source itself, or,
    // for a pattern that would blow up RE2's DFA there too, its required
    // parts (all of them must match).
    const std::vector<std::string>& filter_sources() const { return filter_sources_; }
    StartFinder start_finder() const { return leftmost_start_; }

private:
    std::string_view group1_of(std::string_view text, Match m) const;

    std::string source_;
    std::unique_ptr<re2::RE2> re_;
    std::string tail_;                 // boundary_tail
    std::vector<std::string> group1_;  // the words of group 1
    bool lead_ = false;                 // the source has %b
    bool trail_ = false;                // the source has a trailing context
    StartFinder leftmost_start_ = nullptr;
    std::vector<std::string> filter_sources_;
};

}  // namespace quillmere::guardrail::detail

#pragma once
// A compiled rule pattern: RE2 (linear time in the text) plus Unicode word
// boundaries, which RE2 only knows for ASCII.
//
// A boundary next to a word character is written into the RE2 source as a
// test of the neighbouring code point, which is consumed, and an empty named
// group marks where the real match starts or ends:
//   (?P<b>)   real start; the code point before it was consumed as context
//   (?P<eN>)  real end when that group took part (N = 1, 2, ...)
// Keeping the test inside RE2 keeps one search linear: testing candidate
// matches in a loop of our own would restart a long search at every failed
// candidate.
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

// Bodies of RE2 character classes (no brackets): Unicode White_Space, and
// the Unicode word characters (Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control).
const std::string& white_space_class_body();
const std::string& word_class_body();

// Expands the placeholders %s (white space) and %w (word characters), meant
// inside brackets, and %b / %e (a word boundary before a word character /
// after one). %e takes a digit naming its marker: %e1, %e2.
std::string expand_source(std::string_view source);

struct Match {
    std::size_t begin = 0;  // byte offsets into the searched text
    std::size_t end = 0;
};

class Pattern {
public:
    // The source is expanded by expand_source; a pattern that does not
    // compile is a fault of the program and aborts.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // Leftmost-first match starting at or after `from`; the whole text is the
    // context for ^, $ and boundaries.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

    // Every non-overlapping match replaced. A replacement containing "$" is a
    // template: $N is the text of the pattern's N-th own capture group.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

    // The expanded source, as RE2 sees it.
    const std::string& source() const { return source_; }

private:
    struct Found {
        Match match;
        std::vector<std::string_view> own_groups;
    };
    std::optional<Found> search(std::string_view text, std::size_t from, bool want_groups) const;

    std::string source_;
    std::unique_ptr<re2::RE2> re_;
    int groups_ = 0;             // RE2's capture groups
    int begin_mark_ = -1;        // group index of (?P<b>)
    std::vector<int> end_marks_; // group indices of (?P<eN>)
    std::vector<int> own_;       // group indices of the pattern's own groups, in order
};

}  // namespace quillmere::guardrail::detail

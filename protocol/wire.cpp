/*
 * Turns frames into JSON and back and collects the @names of a message. A frame is a variant, and
 * reading it starts with its "type" tag: the tag's position in kTags picks an entry in a table
 * that holds one body reader for each variant alternative, so kTags and WireFrame::Body must list
 * the kinds in the same order. Payload text goes through WireFrame::read and a parsed value
 * through from_value, two separate paths that must accept the same frames and word their errors
 * alike. Carried hides from both, and from the writer, whether a kind is a record itself or wraps
 * one.
 */
#include "protocol/wire.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/debug.hpp"
#include "base/unicode.hpp"

namespace quillmere::protocol {

namespace json = base::json;

std::string_view to_string(SenderRole r) { return json::enum_name(r); }
std::string_view to_string(MemberEventKind k) { return json::enum_name(k); }
std::string_view to_string(TrustLevel t) { return json::enum_name(t); }

base::Result<SenderRole> parse_sender_role(std::string_view s) {
    return json::Codec<SenderRole>::from_name(s);
}
base::Result<MemberEventKind> parse_member_event_kind(std::string_view s) {
    return json::Codec<MemberEventKind>::from_name(s);
}

namespace {

// Four kinds carry a record whose fields stand beside "type".
template <class K>
struct Carried {
    using type = K;
    // For a kind that is itself a record, type is K, and get and wrap pass the value through.
    // debug_string compares type with K to tell these kinds from the carrying ones.
    static constexpr std::string_view debug_name = json::Record<K>::debug_name;
    static const K& get(const K& k) { return k; }
    static K& get(K& k) { return k; }
    static K wrap(K inner) { return inner; }
};
// wrap builds Kind from the record alone, so the record has to be its first member. The
// specializations must stand before the readers below, which would otherwise instantiate the
// general template.
#define QM_CARRIES(Kind, Inner, member)                                  \
    template <>                                                          \
    struct Carried<Kind> {                                               \
        using type = Inner;                                              \
        static constexpr std::string_view debug_name = #Kind;            \
        static const Inner& get(const Kind& k) { return k.member; }      \
        static Inner& get(Kind& k) { return k.member; }                  \
        static Kind wrap(Inner inner) { return Kind{std::move(inner)}; } \
    };
QM_CARRIES(DeliverMessage, ChatMessage, message)
QM_CARRIES(DeliverPrivateWhisper, PrivateWhisper, whisper)
QM_CARRIES(RequestApproval, ApprovalRequest, request)
QM_CARRIES(DecideApproval, ApprovalDecision, decision)
#undef QM_CARRIES

using Members = std::span<const json::Member>;
using Elements = std::span<const json::Value>;

template <std::size_t I>
base::Result<WireFrame> read_body_at(Members members, const Elements* elems) {
    using K = std::variant_alternative_t<I, WireFrame::Body>;
    using R = typename Carried<K>::type;
    // A null elems means the object form. An empty span behind a non-null pointer is still the
    // array form, just without elements.
    auto r = elems ? json::read_record_elements<R>(*elems) : json::read_record_members<R>(members);
    if (!r) return std::unexpected(std::move(r.error()));
    return WireFrame(Carried<K>::wrap(std::move(*r)));
}

// How a frame's body stands in its text.
enum class Form : std::uint8_t {
    Object,    // the reader stands before the object
    AfterTag,  // inside the object, after its "type" entry
    Array,     // inside the array, after its tag
};

template <std::size_t I>
base::Result<WireFrame> read_text_body_at(json::TextReader& r, Form form) {
    using K = std::variant_alternative_t<I, WireFrame::Body>;
    using R = typename Carried<K>::type;
    // Read where the frame will keep it: a ChatMessage is not small.
    base::Result<WireFrame> frame{std::in_place, K{}};
    // rec refers into frame, so frame must not be reassigned until reading is over. After a
    // failure the half-filled body is replaced by the error.
    R& rec = Carried<K>::get(std::get<K>(frame->body));
    // In the one-pass form "type" is handed over as a key already taken, so that a second tag is
    // an error and not one more undeclared key.
    auto ok = form == Form::Array      ? json::read_elements_into<R>(r, rec, true)
              : form == Form::AfterTag ? json::read_members_into<R>(r, rec, true, "type")
                                       : json::read_members_into<R>(r, rec);
    if (!ok) frame = std::unexpected(std::move(ok.error()));
    return frame;
}

using BodyReader = base::Result<WireFrame> (*)(Members, const Elements*);
using TextBodyReader = base::Result<WireFrame> (*)(json::TextReader&, Form);

template <std::size_t... I>
constexpr std::array<BodyReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_body_at<I>...};
}
template <std::size_t... I>
constexpr std::array<TextBodyReader, sizeof...(I)> make_text_readers(std::index_sequence<I...>) {
    return {&read_text_body_at<I>...};
}

// Both tables take their length from the variant, so a new alternative gets its readers without a
// change here.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<WireFrame::Body>>{});
constexpr auto kTextReaders = make_text_readers(std::make_index_sequence<std::variant_size_v<WireFrame::Body>>{});

base::Result<std::size_t> tag_index(std::string_view s) { return base::tag_index(WireFrame::kTags, s); }

constexpr std::string_view kTagExpecting = "variant identifier";

base::Result<std::size_t> read_tag(const json::Value& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, kTagExpecting));
    return tag_index(v.as_string());
}

// name() is reached just when a string comes next. A tag of 7 gives "invalid type: integer `7`,
// expected variant identifier", as does the overload for parsed values.
base::Result<std::size_t> read_tag(json::TextReader& r) {
    if (r.peek() != json::TextReader::Next::String) return std::unexpected(json::invalid_type_of(r.describe(), kTagExpecting));
    return tag_index(r.name());
}

}  // namespace

void WireFrame::serialize(std::string& out) const { json::write(out, *this); }

std::string WireFrame::to_json() const { return json::to_json(*this); }

base::Result<WireFrame> WireFrame::deserialize(std::string_view payload) { return json::from_json<WireFrame>(payload); }

namespace {

// A frame whose object starts with its "type" entry, as written here: read
// in one pass. Any other start fails (the caller then reads it as below).
base::Result<WireFrame> read_tag_first(json::TextReader& r) {
    r.begin_object();
    std::string_view key;
    // The blank error is a signal to read_object, which drops it and tries the slower way unless
    // the reader itself has failed. An empty object ends up here too.
    if (!r.next_key(key) || key != "type") return std::unexpected(base::Error());
    auto t = read_tag(r);
    if (!t) return std::unexpected(std::move(t.error()));
    return kTextReaders[*t](r, Form::AfterTag);
}

// "type" may stand anywhere, and its faults come before the body's: find it
// first, then read the body from the start, where it is one more undeclared key.
base::Result<WireFrame> read_tag_anywhere(json::TextReader& r) {
    // Taken before begin_object, because Form::Object wants the reader in front of the opening
    // brace.
    const auto start = r.mark();
    std::optional<std::size_t> tag;
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
        if (key != "type") {
            r.skip();
            continue;
        }
        // The loop runs on after the first tag to find a second one, which is refused before its
        // value is looked at.
        if (tag) return std::unexpected(json::duplicate_field("type"));
        auto t = read_tag(r);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
    }
    if (!tag) return std::unexpected(json::missing_field("type"));
    // In {"ts":5,"type":"ping"} the loop skips ts and finds ping; the second pass then reads ts.
    r.rewind(start);
    return kTextReaders[*tag](r, Form::Object);
}

base::Result<WireFrame> read_object(json::TextReader& r) {
    const auto start = r.mark();
    auto frame = read_tag_first(r);
    // Whatever failed here, the other way reads the frame or tells the first fault.
    if (!frame && !r.failed()) {
        // A wrong field in the first attempt leads here too: for
        // {"type":"ping","ts":"5","type":"ping"} the second attempt reports the duplicate tag, not
        // the bad ts.
        r.rewind(start);
        frame = read_tag_anywhere(r);
    }
    return frame;
}

}  // namespace

base::Result<WireFrame> WireFrame::read(json::TextReader& r) {
    using Next = json::TextReader::Next;
    switch (r.peek()) {
        case Next::Object: return read_object(r);
        case Next::Array: {
            r.begin_array();
            if (!r.next_element()) return std::unexpected(json::missing_field("type"));
            auto t = read_tag(r);
            if (!t) return std::unexpected(std::move(t.error()));
            return kTextReaders[*t](r, Form::Array);
        }
        default:
            return std::unexpected(json::invalid_type_of(r.describe(), json::Codec<WireFrame>::expecting()));
    }
}

base::Result<WireFrame> WireFrame::from_value(const json::Value& v) {
    if (v.is_object()) {
        const auto& members = v.as_object();
        std::optional<std::size_t> tag;
        for (const auto& [k, e] : members) {
            if (k != "type") continue;
            if (tag) return std::unexpected(json::duplicate_field("type"));
            auto t = read_tag(e);
            if (!t) return std::unexpected(std::move(t.error()));
            tag = *t;
        }
        if (!tag) return std::unexpected(json::missing_field("type"));
        // members still holds the "type" entry, which the body reader passes over as undeclared.
        return kReaders[*tag](members, nullptr);
    }
    if (v.is_array()) {
        const auto& elems = v.as_array();
        if (elems.empty()) return std::unexpected(json::missing_field("type"));
        auto t = read_tag(elems.front());
        if (!t) return std::unexpected(std::move(t.error()));
        // The check for an empty array has to come first: size() - 1 would wrap around to a huge
        // length.
        Elements rest(elems.data() + 1, elems.size() - 1);
        return kReaders[*t]({}, &rest);
    }
    return std::unexpected(json::invalid_type(v, json::Codec<WireFrame>::expecting()));
}

std::string WireFrame::debug_string() const {
    return std::visit(
        [](const auto& k) {
            using K = std::remove_cvref_t<decltype(k)>;
            std::string out = std::string(Carried<K>::debug_name);
            if constexpr (std::is_same_v<typename Carried<K>::type, K>) {
                // Field kinds: "Ping { ts: 5 }" — drop the record name the helper prints.
                std::string fields = base::debug_string(k);
                // Cutting at the first space keeps that space, so "Ping" is joined with " { ts: 5
                // }".
                out += fields.substr(fields.find(' '));
            } else {
                out += '(';
                base::debug_append(out, Carried<K>::get(k));
                out += ')';
            }
            return out;
        },
        body);
}

// ---- mentions -----------------------------------------------------------------

namespace {

// Opening brackets, 、 and @ are not in the list and so become part of a name.
bool ends_mention(char32_t c) {
    if (base::is_white_space(c)) return true;
    switch (c) {
        case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?':
        case U'！': case U'）': case U'，': case U'：': case U'；': case U'？':
        case U'。':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<std::string> extract_mentions(std::string_view text) {
    std::vector<std::string> names;
    // Names already taken, as views into the text: a duplicate costs one
    // look-up, however many names came before.
    std::unordered_set<std::string_view> seen;
    std::size_t i = 0;
    while (i < text.size()) {
        // The bytes of multi-byte UTF-8 characters are 0x80 or above, so this byte search cannot
        // hit the middle of one.
        std::size_t at = text.find('@', i);
        if (at == std::string_view::npos) break;
        std::size_t start = at + 1, j = start, end = start;
        while (j < text.size()) {
            // next_code_point moves j past the character, so the start of the one that ends the
            // name has to be kept. In "@a，@b" the first name ends at byte 2 and the search goes on
            // at byte 5.
            std::size_t before = j;
            if (ends_mention(base::next_code_point(text, j))) {
                end = before;
                break;
            }
            end = j;
        }
        std::string_view name = text.substr(start, end - start);
        if (!name.empty() && seen.insert(name).second) names.emplace_back(name);
        i = j;
    }
    return names;
}

}  // namespace quillmere::protocol

namespace quillmere::base::json {

// The explicit reference return type avoids copying the record. Carried sits in an unnamed
// namespace, which ties this definition to wire.cpp.
void Codec<protocol::WireFrame>::write(Writer& w, const protocol::WireFrame& f) {
    base::write_tagged(w, "type", f, [](const auto& k) -> const auto& {
        return protocol::Carried<std::remove_cvref_t<decltype(k)>>::get(k);
    });
}

}  // namespace quillmere::base::json

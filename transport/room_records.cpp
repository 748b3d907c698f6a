#include "transport/room_records.hpp"

namespace quillmere::transport {

namespace json = base::json;

namespace {

// A tagged union: the tag key first, then the kind's own fields.
template <class Body>
void write_tagged(json::Writer& w, std::string_view tag_key, std::string_view tag, const Body& body) {
    w.begin_object();
    w.key(tag_key);
    w.string(tag);
    std::visit([&](const auto& kind) { json::write_fields(w, kind); }, body);
    w.end_object();
}

}  // namespace

void RoomEvent::write(std::string& out) const {
    json::Writer w(out);
    json::Codec<RoomEvent>::write(w, *this);
}

std::string RoomEvent::to_json() const {
    std::string out;
    write(out);
    return out;
}

std::string RoomStatus::to_json() const { return json::to_json(*this); }

void SendOutcome::write(std::string& out) const {
    json::Writer w(out);
    json::Codec<SendOutcome>::write(w, *this);
}

std::string SendOutcome::to_json() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace quillmere::transport

namespace quillmere::base::json {

void Codec<transport::RoomEvent>::write(Writer& w, const transport::RoomEvent& e) {
    transport::write_tagged(w, "event", e.name(), e.body);
}

void Codec<transport::SendOutcome>::write(Writer& w, const transport::SendOutcome& o) {
    transport::write_tagged(w, "status", o.name(), o.body);
}

}  // namespace quillmere::base::json

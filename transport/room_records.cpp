#include "transport/room_records.hpp"

namespace quillmere::transport {

namespace json = base::json;

void RoomEvent::write(std::string& out) const { json::write(out, *this); }

std::string RoomEvent::to_json() const { return json::to_json(*this); }

std::string RoomStatus::to_json() const { return json::to_json(*this); }

void SendOutcome::write(std::string& out) const { json::write(out, *this); }

std::string SendOutcome::to_json() const { return json::to_json(*this); }

}  // namespace quillmere::transport

namespace quillmere::base::json {

void Codec<transport::RoomEvent>::write(Writer& w, const transport::RoomEvent& e) {
    base::write_tagged(w, "event", e);
}

void Codec<transport::SendOutcome>::write(Writer& w, const transport::SendOutcome& o) {
    base::write_tagged(w, "status", o);
}

}  // namespace quillmere::base::json

/*
 * Turns room events, status snapshots and send outcomes into JSON text and estimates how much
 * memory an event takes. The write and to_json methods hand over to base::json; for the two tagged
 * unions the codecs at the end add the kind under "event" or "status". The estimate serves the
 * event channel, which calls it through a function pointer to keep its backlog within
 * kRoomEventBytes.
 */
#include "transport/room_records.hpp"

namespace quillmere::transport {

namespace json = base::json;

void RoomEvent::write(std::string& out) const { json::write(out, *this); }

std::string RoomEvent::to_json() const { return json::to_json(*this); }

std::size_t RoomEvent::weight(const RoomEvent& event) {
    // Counts text lengths, not capacities, and leaves out ids and sender names. A whisper of 100
    // bytes weighs sizeof(RoomEvent) + 100; kinds without a branch, such as MemberRenamed, weigh
    // sizeof(RoomEvent) alone.
    std::size_t texts = 0;
    if (const auto* m = event.get_if<MessageReceived>()) {
        texts = m->message.content.size() + m->inbound_guardrail.redacted_text.size();
        for (const auto& name : m->message.mentions) texts += name.size();
        for (const auto& f : m->inbound_guardrail.findings) texts += f.preview.size() + f.message.size();
        if (m->message.reply_to) texts += m->message.reply_to->excerpt.size();
        texts += m->message.attachments.size() * sizeof(protocol::AttachmentMeta);
    } else if (const auto* w = event.get_if<PrivateWhisperReceived>()) {
        texts = w->whisper.content.size();
    } else if (const auto* r = event.get_if<ApprovalRequested>()) {
        texts = r->request.title.size() + r->request.detail.size() + r->request.proposed_action.size();
    } else if (const auto* d = event.get_if<ApprovalDecided>()) {
        texts = d->decision.owner_note.size();
    } else if (const auto* c = event.get_if<RoomClosed>()) {
        texts = c->reason.size();
    }
    return sizeof(RoomEvent) + texts;
}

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

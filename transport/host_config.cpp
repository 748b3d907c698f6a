/*
 * Builds the room, owner and member identifiers, each cut from its own fresh random UUID; nothing
 * here remembers or checks which ids are already in use.
 */
#include "transport/host_config.hpp"

#include "base/random.hpp"
#include "protocol/room_id.hpp"

namespace quillmere::transport {

namespace {
std::string fresh_digits() { return base::Uuid::new_v4().simple(); }
}  // namespace

std::string generate_room_id() { return protocol::room_id_from_hex(fresh_digits()); }

std::string generate_owner_token() { return "own_" + fresh_digits(); }

std::string generate_host_member_id() { return "m-host-" + fresh_digits().substr(0, 6); }

std::string generate_member_id() { return "m-" + fresh_digits().substr(0, 8); }

}  // namespace quillmere::transport

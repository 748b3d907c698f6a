#include "transport/host_config.hpp"

#include "base/random.hpp"

namespace quillmere::transport {

namespace {
std::string fresh_digits() { return base::Uuid::new_v4().simple(); }
}  // namespace

std::string generate_room_id() {
    std::string d = fresh_digits();
    return "qm-" + d.substr(0, 4) + "-" + d.substr(4, 4);
}

std::string generate_owner_token() { return "own_" + fresh_digits(); }

std::string generate_host_member_id() { return "m-host-" + fresh_digits().substr(0, 6); }

std::string generate_member_id() { return "m-" + fresh_digits().substr(0, 8); }

}  // namespace quillmere::transport

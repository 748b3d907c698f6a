/*
 * Runs each identifier generator twenty times from one table, checking every result against its
 * pattern and that the results vary.
 */
#include "transport/host_config.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "protocol/card.hpp"

using namespace quillmere::transport;

TEST(Identifiers, HaveTheirFormsAndDifferEachTime) {
    struct Case {
        const char* name;
        std::string (*make)();
        const char* pattern;
    };
    // The owner token pattern comes to 32 hex digits: 12 free, a fixed 4, then 19 free.
    const Case cases[] = {
        {"room id", generate_room_id, "qm-[0-9a-f]{4}-[0-9a-f]{4}"},
        {"owner token", generate_owner_token, "own_[0-9a-f]{12}4[0-9a-f]{19}"},
        {"host member id", generate_host_member_id, "m-host-[0-9a-f]{6}"},
        {"member id", generate_member_id, "m-[0-9a-f]{8}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            std::string id = c.make();
            EXPECT_TRUE(std::regex_match(id, std::regex(c.pattern))) << id;
            seen.insert(id);
        }
        // Two distinct values in twenty are enough, so a chance repeat among the short random ids
        // does not fail the test.
        EXPECT_GT(seen.size(), 1u);
    }
    // A room id is what the card reader accepts as one.
    EXPECT_TRUE(quillmere::protocol::is_valid_room_id(generate_room_id()));
}

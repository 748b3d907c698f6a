#pragma once
// The known agent tools and how each is found on this machine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/context.hpp"
#include "discovery/records.hpp"

namespace quillmere::discovery {

// One bot of the Orca listing ("orca bot list").
struct OrcaBot {
    std::string name;
    std::string label;  // the provider suffix: "orca" unless the line names one
    std::optional<std::string> description;

    friend bool operator==(const OrcaBot&, const OrcaBot&) = default;
};

// Bots in the order the listing prints them. The text is decoded leniently.
std::vector<OrcaBot> parse_orca_bot_list(std::string_view output);

// Every known tool found through `ctx`, in the fixed detection order. Never
// fails: whatever cannot be read counts as not there. Runs the Orca listing
// (bounded by ctx.listing_timeout) when an `orca` program is found.
std::vector<DiscoveredBot> discover_local_bots(const Context& ctx);

}  // namespace quillmere::discovery

/*
 * Table-driven checks of which addresses count as the app's own, which event names are accepted,
 * and how an unknown command is worded.
 */
#include <gtest/gtest.h>

#include "webview/app.hpp"

using namespace quillmere::webview;

// The host must match as a whole, not as a prefix: in "localhost@evil" the host is evil and
// localhost merely user info. An explicit port is refused too.
TEST(Origin, OnlyOwnSchemeAndHost) {
    const std::pair<const char*, bool> cases[] = {
        {"quillmere-app://localhost/index.html", true},
        {"quillmere-app://localhost/", true},
        {"quillmere-app://localhost", true},
        {"quillmere-app://localhost.evil/index.html", false},
        {"quillmere-app://localhost@evil/index.html", false},
        {"quillmere-app://localhost:8080/index.html", false},
        {"quillmere-app://other/index.html", false},
        {"quillmere://join?card=x", false},
        {"https://localhost/index.html", false},
        {"file:///home/u/Downloads/a.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (auto [uri, ok] : cases) EXPECT_EQ(is_own_origin(uri), ok) << uri;
}

TEST(Origin, EventNames) {
    for (const char* ok : {"room-event", "bot-pull-event", "a/b:c_d", "X1"}) EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    for (const char* bad : {"", "room event", "a.b", "x\"y", "é"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(Origin, RefusedCommandText) {
    // The name is quoted unchanged, capital and trailing space included, hence the two spaces
    // before "not found".
    EXPECT_EQ(command_not_found("create_Room "), "Command create_Room  not found");
}

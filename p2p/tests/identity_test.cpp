#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_url.hpp"

using namespace quillmere;
using namespace quillmere::p2p;

TEST(EndpointId, ParsesOnlyTheSixtyFourHexForm) {
    std::string hex(64, 'a');
    auto ok = EndpointId::parse(hex);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_string(), hex);
    auto upper = EndpointId::parse(std::string(64, 'F'));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->to_string(), std::string(64, 'f'));
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz",
                            std::string(63, 'a') + " ", "0x" + std::string(62, 'a')}) {
        EXPECT_FALSE(EndpointId::parse(bad)) << bad;
    }
}

TEST(Identity, FreshKeysSignAndVerify) {
    auto a = Identity::generate();
    auto b = Identity::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->id(), (*b)->id());
    auto msg = base::as_bytes("challenge");
    auto sig = (*a)->sign(msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(verify_signature((*a)->id(), msg, *sig));
    EXPECT_FALSE(verify_signature((*b)->id(), msg, *sig));
    EXPECT_FALSE(verify_signature((*a)->id(), base::as_bytes("challengf"), *sig));
    auto bent = *sig;
    bent[10] ^= 1;
    EXPECT_FALSE(verify_signature((*a)->id(), msg, bent));
    EXPECT_FALSE(verify_signature((*a)->id(), msg, std::span(*sig).first(63)));
}

TEST(RelayUrl, ParsesHttpAndHttpsOnly) {
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* target;
    } cases[] = {
        {"http://127.0.0.1:3340", true, false, "127.0.0.1", 3340, "/"},
        {"https://relay.example/", true, true, "relay.example", 443, "/"},
        {"HTTPS://Relay.Example:8443/r?x=1", true, true, "relay.example", 8443, "/r?x=1"},
        {"http://[::1]:9", true, false, "::1", 9, "/"},
        {"ftp://relay.example", false, false, "", 0, ""},
        {"a few plain words", false, false, "", 0, ""},
        {"http://", false, false, "", 0, ""},
        {"https://user@relay.example", false, false, "", 0, ""},
        {"http://relay.example:0", false, false, "", 0, ""},
        // Exactly where the text says, or nowhere: no wrapped port, no host
        // cut short before something that starts no path.
        {"https://r.example:65535/", true, true, "r.example", 65535, "/"},
        {"https://r.example:73378", false, false, "", 0, ""},
        {"https://r.example:65536/relay", false, false, "", 0, ""},
        {"https://r.example:99999999999999999999", false, false, "", 0, ""},
        {"https://10.0.0.1.nip.io/relay", false, false, "", 0, ""},
        {"https://[::1].evil/", false, false, "", 0, ""},
        {"https://10.0.0.1:443.evil/", false, false, "", 0, ""},
        {"https://10.0.0.1?x", true, true, "10.0.0.1", 443, "/?x"},
        {"https://10.0.0.1", true, true, "10.0.0.1", 443, "/"},
    };
    for (auto& c : cases) {
        auto u = RelayUrl::parse(c.text);
        ASSERT_EQ(bool(u), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
        EXPECT_EQ(u->text, c.text);
    }
    EXPECT_EQ(RelayUrl::parse("https://relay.example")->key(), RelayUrl::parse("https://RELAY.example:443/")->key());
}

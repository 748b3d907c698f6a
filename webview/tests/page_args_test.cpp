#include "webview/page_args.hpp"

#include <gtest/gtest.h>

namespace json = quillmere::base::json;
namespace webview = quillmere::webview;

namespace {
struct Args {
    std::uint64_t seq = 0;
    std::vector<std::string> tags;
};
}  // namespace

template <>
struct json::Record<Args> {
    QM_RECORD(Args);
    static constexpr auto fields = std::tuple{
        field("seq", &Args::seq),
        field("tags", &Args::tags, In::Default),
    };
};

// A page value is a map: the last of a repeated key wins where the text reader
// refuses it, and nested objects come out in key order.
TEST(PageArgs, MapOrderAndLastDuplicateWins) {
    auto v = json::parse(R"({"tags":["a"],"seq":1,"seq":9})");
    ASSERT_TRUE(v);
    auto direct = json::from_value<Args>(*v);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "duplicate field `seq`");
    auto page = webview::from_page_value<Args>(*v);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->seq, 9u);
    EXPECT_EQ(page->tags, std::vector<std::string>{"a"});

    auto nested = json::parse(R"([{"b":1,"a":{"d":2,"c":3,"d":4}}])");
    ASSERT_TRUE(nested);
    EXPECT_EQ(json::to_json(webview::normalize_map_order(*nested)), R"([{"a":{"c":3,"d":4},"b":1}])");
}

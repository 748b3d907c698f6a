// The update check, the installer download (into Downloads, over HTTPS, with
// redirects https-only) and opening links, with the opener recorded.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/tests/https_service.hpp"

namespace quillmere::desktop {
namespace {

using testing::Harness;
namespace json = base::json;
namespace fs = std::filesystem;

class Update : public testing::WithHttpsService {
protected:
    json::Value check(const std::string& body) {
        service->set_version_body(body);
        auto a = h.call("check_app_update");
        EXPECT_TRUE(a.ok) << body << " -> " << a.text;
        return testing::parse_or_null(a.text);
    }

    testing::Answered download(const std::string& url, const std::string& version = "0.7.0") {
        return h.call("download_and_open_update",
                      json::to_string(json::Value(json::Object{{"downloadUrl", url}, {"version", version}})));
    }

    // What the Downloads folder holds, hidden files included.
    std::vector<std::string> downloads() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h.home() / "Downloads", ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Update, VersionReplyFallbacksAndOrder) {
    struct Case {
        std::string body;
        std::string latest, min, notes, url;
        bool available, force;
    };
    const std::string page = "https://quillmere.example/download";
    const Case cases[] = {
        {"{}", "0.6.1", "0.1.0", "", page, false, false},
        {"[1,2]", "0.6.1", "0.1.0", "", page, false, false},
        {R"({"latest_version":"v0.7"})", "v0.7", "0.1.0", "", page, true, false},
        {R"({"latest_version":"0.6.1-beta"})", "0.6.1-beta", "0.1.0", "", page, false, false},
        {R"({"min_supported_version":"0.7.0"})", "0.6.1", "0.7.0", "", page, false, true},
        {R"({"latest_version":7,"release_notes":""})", "0.6.1", "0.1.0", "", page, false, false},
        {R"({"latest_version":"1.0.0","release_notes":"new","downloads":{"linux_x86_64":"https://d/q.deb","macos_arm64":"m"}})",
         "1.0.0", "0.1.0", "new", "https://d/q.deb", true, false},
        {R"({"downloads":{"linux_x86_64":5}})", "0.6.1", "0.1.0", "", page, false, false},
    };
    for (const auto& c : cases) {
        auto v = check(c.body);
        ASSERT_TRUE(v.is_object()) << c.body;
        EXPECT_EQ(v.find("current_version")->as_string(), "0.6.1");
        EXPECT_EQ(v.find("latest_version")->as_string(), c.latest) << c.body;
        EXPECT_EQ(v.find("min_supported_version")->as_string(), c.min) << c.body;
        EXPECT_EQ(v.find("release_notes")->as_string(), c.notes) << c.body;
        EXPECT_EQ(v.find("download_url")->as_string(), c.url) << c.body;
        EXPECT_EQ(v.find("update_available")->as_bool(), c.available) << c.body;
        EXPECT_EQ(v.find("force_update")->as_bool(), c.force) << c.body;
    }
}

TEST_F(Update, CheckFailures) {
    service->set_reply("GET", "/v1/client/version", 503, "busy", "text/plain");
    EXPECT_EQ(h.call("check_app_update").text, "检查更新服务返回异常状态: 503 Service Unavailable");
    service->set_reply("GET", "/v1/client/version", 299, "{}");
    EXPECT_TRUE(h.call("check_app_update").ok);
    service->set_reply("GET", "/v1/client/version", 599, "{}");
    EXPECT_EQ(h.call("check_app_update").text, "检查更新服务返回异常状态: 599 <unknown status code>");
    service->set_reply("GET", "/v1/client/version", 200, "not json", "text/plain");
    auto a = h.call("check_app_update");
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.text.empty());
    // The redirect is not followed: it is a failure status.
    service->reset();
    service->add_redirect("/v1/client/version", service->base_url() + "/elsewhere");
    EXPECT_EQ(h.call("check_app_update").text, "检查更新服务返回异常状态: 302 Found");
}

TEST_F(Update, DownloadSavesOpensAndReplaces) {
    { quillmere::testing::FakeInstaller inst; inst.size = 100'000; service->set_installer(inst);}
    const std::string url = service->base_url() + "/downloads/Quillmere_0.7.0_amd64.deb";
    auto a = download("  " + url + "\n", " 0/7\\.0 ");
    ASSERT_TRUE(a.ok) << a.text;
    const fs::path file = h.home() / "Downloads" / "Quillmere_07.0_amd64.deb";
    EXPECT_EQ(a.text, json::to_string(json::Value("已下载新版安装包并打开：" + file.string() +
                                                  "，拖入应用程序覆盖即可完成更新！")));
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), quillmere::testing::FakeService::installer_bytes(100'000));
    EXPECT_EQ(h.opened(), std::vector<std::string>{file.string()});

    // A later download of the same version replaces the file; an empty
    // version gives two underscores.
    { quillmere::testing::FakeInstaller inst; inst.size = 10; service->set_installer(inst);}
    ASSERT_TRUE(download(url).ok);
    ASSERT_TRUE(download(url, "").ok);
    EXPECT_EQ(downloads(), (std::vector<std::string>{"Quillmere_0.7.0_amd64.deb", "Quillmere_07.0_amd64.deb",
                                                     "Quillmere__amd64.deb"}));
    EXPECT_EQ(fs::file_size(h.home() / "Downloads" / "Quillmere_0.7.0_amd64.deb"), 10u);
}

TEST_F(Update, AddressesThatAreNotDownloaded) {
    EXPECT_EQ(download("http://example.com/q.deb").text, "无效的更新下载地址");
    EXPECT_EQ(download(" HTTPS://example.com/q.deb").text, "无效的更新下载地址");
    for (std::string url : {"https://example.com/download", "https://example.com/Q.DEB", "https://example.com/q.deb?x=1",
                            "https://example.com/q.dmg"}) {
        auto a = download(url);
        EXPECT_EQ(a.text, R"("已在浏览器打开新版下载页")") << url;
    }
    EXPECT_EQ(h.opened().size(), 4u);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(downloads().empty());
}

TEST_F(Update, FailedDownloadsLeaveNoFile) {
    const std::string url = service->base_url() + "/downloads/q.deb";
    { quillmere::testing::FakeInstaller inst; inst.status = 404; service->set_installer(inst);}
    EXPECT_EQ(download(url).text, "下载更新包返回 HTTP 404 Not Found");
    { quillmere::testing::FakeInstaller inst; inst.size = 50'000; inst.break_after = 1000; service->set_installer(inst);}
    EXPECT_TRUE(download(url).text.starts_with("读取更新包数据失败: ")) << download(url).text;
    EXPECT_TRUE(download("https://127.0.0.1:9/q.deb").text.starts_with("下载更新包失败: "));
    EXPECT_TRUE(downloads().empty());
    EXPECT_TRUE(h.opened().empty());
}

TEST_F(Update, RedirectsOnlyOverHttpsAndAtMostFive) {
    { quillmere::testing::FakeInstaller inst; inst.size = 64; service->set_installer(inst);}
    const std::string final_url = service->base_url() + "/downloads/q.deb";
    service->add_redirect("/r/one.deb", final_url);
    EXPECT_TRUE(download(service->base_url() + "/r/one.deb").ok);

    service->add_redirect("/r/plain.deb", "http://127.0.0.1:" + std::to_string(service->port()) + "/downloads/q.deb");
    EXPECT_TRUE(download(service->base_url() + "/r/plain.deb").text.starts_with("下载更新包失败: "));

    for (int i = 0; i < 6; ++i) {
        service->add_redirect("/r/hop" + std::to_string(i) + ".deb",
                              service->base_url() + "/r/hop" + std::to_string(i + 1) + ".deb");
    }
    service->add_redirect("/r/hop6.deb", final_url);
    EXPECT_TRUE(download(service->base_url() + "/r/hop0.deb").text.starts_with("下载更新包失败: "));
    EXPECT_TRUE(download(service->base_url() + "/r/hop2.deb").ok);  // five hops
    EXPECT_EQ(downloads(), std::vector<std::string>{"Quillmere_0.7.0_amd64.deb"});
}

TEST_F(Update, DownloadPastTheTimeLimitLeavesNoFile) {
    h.env().download_timeout = std::chrono::milliseconds(1500);
    { quillmere::testing::FakeInstaller inst; inst.size = 8192; inst.chunk = 1024; inst.pause = std::chrono::milliseconds(400); service->set_installer(inst);}
    auto a = download(service->base_url() + "/downloads/q.deb");
    EXPECT_TRUE(a.text.starts_with("读取更新包数据失败: ")) << a.text;
    EXPECT_TRUE(downloads().empty());
}

TEST_F(Update, OpenExternalUrl) {
    EXPECT_EQ(h.call("open_external_url", R"({"url":"  https://quillmere.example/docs "})").text, "true");
    EXPECT_EQ(h.call("open_external_url", R"({"url":"http://x"})").text, "true");
    for (std::string bad : {"mailto:a@b", "HTTPS://x", "file:///etc/passwd", "javascript:alert(1)", ""}) {
        EXPECT_EQ(h.call("open_external_url", json::to_string(json::Value(json::Object{{"url", bad}}))).text,
                  "仅支持打开 http/https 链接");
    }
    EXPECT_EQ(h.opened(), (std::vector<std::string>{"https://quillmere.example/docs", "http://x"}));
}

}  // namespace
}  // namespace quillmere::desktop

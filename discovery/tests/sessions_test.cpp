#include "discovery/sessions.hpp"

#include <gtest/gtest.h>

#include "discovery/search.hpp"
#include "discovery/tests/fixture.hpp"

using namespace quillmere::discovery;
using quillmere::discovery::fixture::TempDir;
using quillmere::discovery::fixture::empty_context;
using quillmere::discovery::fixture::set_mtime;
namespace fs = std::filesystem;

namespace {

// A fake home with Codex session logs whose modification times are set.
struct CodexHome {
    TempDir t;
    Context ctx = empty_context();
    fs::path proj = t.dir("work/proj"), other = t.dir("work/other");
    CodexHome() { ctx.home = t.dir("home"); }

    void log(std::string_view rel, const std::string& first_line, std::int64_t mtime) {
        auto p = t.file("home/.codex/sessions/" + std::string(rel), first_line);
        set_mtime(p, mtime);
    }
    std::string meta(std::string_view id, const fs::path& cwd) const {
        return R"({"type":"session_meta","payload":{"id":")" + std::string(id) + R"(","cwd":")" + cwd.string() +
               R"("}})" + "\n{\"type\":\"later\"}\n";
    }
};

}  // namespace

TEST(CodexContext, NewestUsableLogsGiveSessionsAndProjects) {
    CodexHome h;
    h.log("2025/01/02/rollout-a.jsonl", h.meta("sess-a", h.proj), 300);
    h.log("2025/01/03/rollout-b.jsonl",
          "  {\"session_id\":\"sess-b\",\"cwd\":\"" + h.proj.string() + "\"}  \n", 200);  // top level, same folder
    h.log("1/2/3/root.jsonl", R"({"payload":{"id":"sess-root","cwd":"/"}})", 250);      // no final line feed
    h.log("numeric.jsonl", R"({"id":42,"session_id":"sess-n","cwd":"/"})" "\n", 400);
    h.log("no-cwd.jsonl", R"({"payload":{"id":"sess-x"}})" "\n", 500);
    h.log("gone.jsonl", h.meta("sess-gone", h.t / "work/deleted"), 800);
    h.log("empty.jsonl", "", 900);
    h.log("bad-utf8.jsonl", "{\"id\":\"\xff\",\"cwd\":\"/\"}\n", 950);
    h.log("not-json.jsonl", "{\"id\":\n", 960);
    h.log("payload-scalar.jsonl", R"({"payload":5,"id":"s","cwd":"/"})" "\n", 970);
    h.log("1/2/3/4/deep.jsonl", h.meta("sess-deep", h.other), 990);  // four levels down: not collected
    h.log("UPPER.JSONL", h.meta("sess-upper", h.other), 991);
    h.log("plain.json", h.meta("sess-json", h.other), 992);
    h.log("old.jsonl", h.meta("sess-old", h.other), -100);  // before 1970: time 0, sorted last
    // A pipe posing as the newest log is passed over instead of waited on.
    fs::path pipe = h.t / "home/.codex/sessions/pipe.jsonl";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    set_mtime(pipe, 999);

    auto got = discover_codex_context(h.ctx, 15);
    EXPECT_EQ(got.recent_sessions, (std::vector<CodexSessionInfo>{
                                       {"sess-a", "proj", h.proj.string(), 300},
                                       {"sess-root", "/", "/", 250},
                                       {"sess-b", "proj", h.proj.string(), 200},
                                       {"sess-old", "other", h.other.string(), 0},
                                   }));
    EXPECT_EQ(got.recent_projects, (std::vector<LocalProjectInfo>{
                                       {"proj", h.proj.string(), 300},
                                       {"/", "/", 250},
                                       {"other", h.other.string(), 0},
                                   }));
}

TEST(CodexContext, LimitAndItsWindowOfThreeTimesTheLimit) {
    CodexHome h;
    // Newest first: three unusable logs, then three good ones.
    h.log("u1.jsonl", "", 90);
    h.log("u2.jsonl", "[]\n", 80);
    h.log("u3.jsonl", h.meta("gone", h.t / "nope"), 70);
    h.log("g1.jsonl", h.meta("g1", h.proj), 60);
    h.log("g2.jsonl", h.meta("g2", h.other), 50);
    h.log("g3.jsonl", h.meta("g3", h.proj), 40);

    const std::pair<unsigned, std::vector<std::string>> cases[] = {
        {0, {}}, {1, {}}, {2, {"g1", "g2"}}, {3, {"g1", "g2", "g3"}}, {15, {"g1", "g2", "g3"}},
    };
    for (const auto& [limit, want] : cases) {
        auto got = discover_codex_context(h.ctx, limit);
        std::vector<std::string> ids;
        for (const auto& s : got.recent_sessions) ids.push_back(s.session_id);
        EXPECT_EQ(ids, want) << "limit " << limit;
        EXPECT_LE(got.recent_projects.size(), want.size());
    }
}

TEST(CodexContext, EqualTimesKeepWalkOrderAndLinksCount) {
    CodexHome h;
    h.log("d/only.jsonl", h.meta("first", h.proj), 100);
    // A link inside the tree counts, with the link's own time.
    h.log("store/target.log", h.meta("via-file-link", h.proj), 10);
    fs::path file_link = h.t.link("home/.codex/sessions/file-link.jsonl", h.t / "home/.codex/sessions/store/target.log");
    set_mtime(file_link, 70);
    // Links out of the tree lead nowhere: neither a folder nor a file.
    h.t.file("elsewhere/linked.jsonl", h.meta("via-folder-link", h.other));
    h.t.link("home/.codex/sessions/linkdir", h.t / "elsewhere");
    h.t.file("outside.jsonl", h.meta("via-outside-link", h.other));
    h.t.link("home/.codex/sessions/outside.jsonl", h.t / "outside.jsonl");
    // A working folder reached through a link is a folder too.
    h.t.link("work/proj-link", h.proj);
    h.log("z.jsonl", h.meta("same-time", h.t / "work/proj-link"), 100);

    auto got = discover_codex_context(h.ctx, 15);
    ASSERT_EQ(got.recent_sessions.size(), 3u);
    EXPECT_EQ(got.recent_sessions[2].session_id, "via-file-link");
    EXPECT_EQ(got.recent_sessions[2].updated_at, 70);
    // "first" and "same-time" share a time; whichever the walk met first stays first.
    std::vector<LogFile> walk;
    collect_jsonl_files(h.t / "home/.codex/sessions", 4, walk);
    std::vector<std::string> walk_order;
    for (const auto& f : walk)
        if (f.modified == 100) walk_order.push_back(f.path.filename().string());
    ASSERT_EQ(walk_order.size(), 2u);
    EXPECT_EQ(got.recent_sessions[0].session_id, walk_order[0] == "only.jsonl" ? "first" : "same-time");
    EXPECT_EQ(got.recent_sessions[1].project_name, walk_order[0] == "only.jsonl" ? "proj-link" : "proj");
}

TEST(CodexContext, LinkLoopsAreNotFollowedAndLongLinesNotRead) {
    // Thirty links per folder back to the top, depth 4: a link to a folder on
    // the way down is a loop, so one log is found once (following them took
    // seconds).
    CodexHome h;
    h.log("a/b/one.jsonl", h.meta("one", h.proj), 100);
    for (int i = 0; i < 30; ++i) {
        h.t.link("home/.codex/sessions/up" + std::to_string(i), h.t / "home/.codex/sessions");
        h.t.link("home/.codex/sessions/a/up" + std::to_string(i), h.t / "home/.codex/sessions");
    }
    std::vector<LogFile> walk;
    collect_jsonl_files(h.t / "home/.codex/sessions", 4, walk);
    ASSERT_EQ(walk.size(), 1u);
    // A first line past the read cap is not read at all, however it ends.
    h.log("huge.jsonl", h.meta("huge", h.proj).insert(1, std::string(kReadLimit, ' ')), 200);
    auto got = discover_codex_context(h.ctx, 15);
    ASSERT_EQ(got.recent_sessions.size(), 1u);
    EXPECT_EQ(got.recent_sessions[0].session_id, "one");
}

TEST(CodexContext, AFolderReachedFirstThroughADeepLinkIsStillWalkedWhereItIs) {
    // "b/c/link" leads to "b2" with one level of depth left; the real "b2"
    // has three, enough for its log. Which of the two the listing meets first
    // depends on the names, so several are tried.
    const std::pair<std::string, std::string> names[] = {
        {"b", "b2"}, {"a", "z"}, {"z", "a"}, {"m", "n"}, {"rollouts", "archive"}, {"x1", "x0"},
    };
    for (const auto& [linked, real] : names) {
        CodexHome h;
        h.log(real + "/2025/s.jsonl", h.meta("kept", h.proj), 100);
        h.t.dir("home/.codex/sessions/" + linked + "/c");
        h.t.link("home/.codex/sessions/" + linked + "/c/link", fs::path("../..") / real);
        std::vector<LogFile> walk;
        collect_jsonl_files(h.t / "home/.codex/sessions", 4, walk);
        ASSERT_EQ(walk.size(), 1u) << linked << ", " << real;
        EXPECT_EQ(walk[0].path, h.t / "home/.codex/sessions" / real / "2025/s.jsonl");
        auto got = discover_codex_context(h.ctx, 15);
        ASSERT_EQ(got.recent_sessions.size(), 1u) << linked << ", " << real;
        EXPECT_EQ(got.recent_sessions[0].session_id, "kept");

        // A link with depth enough to reach the log: still one log, one session.
        h.t.link("home/.codex/sessions/alias", fs::path(real));
        walk.clear();
        collect_jsonl_files(h.t / "home/.codex/sessions", 4, walk);
        EXPECT_EQ(walk.size(), 1u) << linked << ", " << real;
        EXPECT_EQ(discover_codex_context(h.ctx, 15).recent_sessions.size(), 1u) << linked << ", " << real;
    }
}

TEST(CodexContext, NothingWithoutHomeOrSessionsFolder) {
    CodexHome h;
    EXPECT_TRUE(discover_codex_context(h.ctx, 15).recent_sessions.empty());
    h.t.file("home/.codex/sessions", "a file, not a folder");
    EXPECT_TRUE(discover_codex_context(h.ctx, 15).recent_sessions.empty());

    CodexHome g;
    g.log("a.jsonl", g.meta("a", g.proj), 5);
    EXPECT_EQ(discover_codex_context(g.ctx, 15).recent_sessions.size(), 1u);
    g.ctx.home.reset();
    auto none = discover_codex_context(g.ctx, 15);
    EXPECT_TRUE(none.recent_sessions.empty());
    EXPECT_TRUE(none.recent_projects.empty());
}

#include "discovery/process.hpp"

#include <gtest/gtest.h>

#include "discovery/tests/fixture.hpp"

using namespace quillmere::discovery;
using quillmere::discovery::testing::TempDir;
using namespace std::chrono_literals;

TEST(RunCaptured, ExitCodeAndBothStreams) {
    TempDir t;
    // Arguments arrive one by one, unsplit and unexpanded; standard input is empty.
    auto prog = t.script("prog", R"(printf '%s|' "$@"; echo; echo oops >&2
if read line; then echo "stdin: $line"; else echo "stdin empty"; fi
exit 3)");
    auto r = run_captured(prog, {"a b", "$HOME", "*"}, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "a b|$HOME|*|\nstdin empty\n");
    EXPECT_EQ(r->err, "oops\n");
}

TEST(RunCaptured, SignalGivesMinusOne) {
    TempDir t;
    auto r = run_captured(t.script("prog", "kill -9 $$"), {}, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, -1);
}

TEST(RunCaptured, ProgramsThatCannotStartFail) {
    TempDir t;
    EXPECT_FALSE(run_captured(t / "missing", {}, 5s));
    EXPECT_FALSE(run_captured(t.file("not-exec", "#!/bin/sh\necho hi\n"), {}, 5s));
}

TEST(RunCaptured, HangIsKilledWithWhatItStarted) {
    TempDir t;
    // The script's child keeps the output open: both must go at the limit.
    auto pidfile = t / "child.pid";
    auto r = run_captured(t.script("hang", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), {}, 300ms);
    ASSERT_FALSE(r);
    std::ifstream in(pidfile);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        return stat >> pid >> comm >> state && state != "Z" && state != "X";
    };
    for (int i = 0; i < 100 && running(); ++i) ::usleep(10000);
    EXPECT_FALSE(running());
}

// The room-event forwarder on event channels of the test's own: each room's
// events in order under its own id, a forwarder that fell behind, an emit
// that fails, and the end at "room_closed".
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/events.hpp"

namespace quillmere::desktop {
namespace {

namespace json = base::json;
using transport::RoomEvent;
using Channel = base::BroadcastSender<RoomEvent>;

RoomEvent numbered(int i) { return RoomEvent::MemberPresenceChanged{"m-" + std::to_string(i), true}; }
RoomEvent closed() { return RoomEvent::RoomClosed{"bye"}; }

// What the page received: "room: m-N" per event, "room: closed" for the end.
class Page {
public:
    // `before` runs ahead of each delivery, with the line; it may block or throw.
    std::function<void(const std::string&)> before;

    Emitter emitter() {
        return [this](std::string_view event, std::string payload) {
            EXPECT_EQ(event, "room-event");
            auto v = json::parse(payload);
            ASSERT_TRUE(v) << payload;
            const json::Value* ev = v->find("event");
            std::string line = v->find("room_id")->as_string() + ": " +
                               (ev->find("member_id") ? ev->find("member_id")->as_string()
                                                      : ev->find("event")->as_string());
            if (before) before(line);
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
            cv_.notify_all();
        };
    }
    // Waits until `n` lines have arrived (or 10 s) and returns them.
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The forwarder has let go of its receiver, so it has ended.
bool ends(const Channel& ch) {
    for (int i = 0; i < 500 && ch.receiver_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ch.receiver_count() == 0;
}

TEST(EventForwarder, InOrderUntilTheRoomCloses) {
    Channel ch(transport::kRoomEventCapacity);
    ch.send(numbered(0));  // raised before the forwarder: never forwarded
    Page page;
    spawn_event_forwarder(page.emitter(), "qm-aaaa-0001", ch.subscribe());
    for (int i = 1; i <= 3; ++i) ch.send(numbered(i));
    ch.send(closed());
    EXPECT_TRUE(ends(ch));
    ch.send(numbered(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(page.wait(4), (std::vector<std::string>{"qm-aaaa-0001: m-1", "qm-aaaa-0001: m-2", "qm-aaaa-0001: m-3",
                                                      "qm-aaaa-0001: room_closed"}));
}

TEST(EventForwarder, TwoRoomsInterleavedKeepTheirOwnIdsAndOrder) {
    Channel a(transport::kRoomEventCapacity), b(transport::kRoomEventCapacity);
    Page page;
    spawn_event_forwarder(page.emitter(), "qm-aaaa-0001", a.subscribe());
    spawn_event_forwarder(page.emitter(), "qm-bbbb-0002", b.subscribe());
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) b.send(numbered(i));
    });
    for (int i = 0; i < 100; ++i) a.send(numbered(i));
    other.join();
    auto lines = page.wait(200);
    ASSERT_EQ(lines.size(), 200u);
    int next_a = 0, next_b = 0;
    for (const auto& l : lines) {
        if (l.starts_with("qm-aaaa-0001: ")) EXPECT_EQ(l, "qm-aaaa-0001: m-" + std::to_string(next_a++));
        else EXPECT_EQ(l, "qm-bbbb-0002: m-" + std::to_string(next_b++));
    }
    EXPECT_EQ(next_a, 100);
    EXPECT_EQ(next_b, 100);
}

TEST(EventForwarder, FallingBehindLosesTheOldestAndGoesOn) {
    Channel ch(transport::kRoomEventCapacity);
    Page page;
    std::mutex mu;
    std::condition_variable cv;
    bool stuck = false, released = false;
    // The page takes its time over the first event.
    page.before = [&](const std::string& line) {
        if (line != "qm-aaaa-0001: m-0") return;
        std::unique_lock lock(mu);
        stuck = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    };
    spawn_event_forwarder(page.emitter(), "qm-aaaa-0001", ch.subscribe());
    ch.send(numbered(0));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stuck; }));
    }
    const int behind = static_cast<int>(transport::kRoomEventCapacity) + 44;
    for (int i = 1; i <= behind; ++i) ch.send(numbered(i));
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    // The 44 oldest are lost, the newest 256 arrive, and the end still does.
    auto lines = page.wait(1 + transport::kRoomEventCapacity);
    ASSERT_EQ(lines.size(), 1 + transport::kRoomEventCapacity);
    EXPECT_EQ(lines[0], "qm-aaaa-0001: m-0");
    for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k], "qm-aaaa-0001: m-" + std::to_string(44 + k));
    ch.send(closed());
    EXPECT_EQ(page.wait(2 + transport::kRoomEventCapacity).back(), "qm-aaaa-0001: room_closed");
    EXPECT_TRUE(ends(ch));
}

TEST(EventForwarder, AFailedEmitCostsThatEventOnly) {
    Channel ch(transport::kRoomEventCapacity);
    Page page;
    page.before = [](const std::string& line) {
        if (line.ends_with("m-1")) throw std::runtime_error("the page is gone for a moment");
    };
    spawn_event_forwarder(page.emitter(), "qm-aaaa-0001", ch.subscribe());
    for (int i = 0; i < 3; ++i) ch.send(numbered(i));
    ch.send(closed());
    EXPECT_EQ(page.wait(3), (std::vector<std::string>{"qm-aaaa-0001: m-0", "qm-aaaa-0001: m-2",
                                                      "qm-aaaa-0001: room_closed"}));
    EXPECT_TRUE(ends(ch));
}

}  // namespace
}  // namespace quillmere::desktop

#pragma once
// Line-oriented standard input and output for the tool server.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quillmere::companion {

// Writes each message as one line on a file descriptor from a thread of its
// own, so that a client slow to read never holds up the tasks that answer
// it, nor the reading of its next requests.
class LineWriter {
public:
    explicit LineWriter(int fd);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues the message and a line feed; from any thread. Dropped once the
    // descriptor has failed (the reader went away) or after close().
    void write(std::string message);
    // Writes what is queued, then stops the thread.
    void close();

private:
    void run();

    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

struct LineHandlers {
    std::function<void(std::string_view)> line;
    // A line that grew past the limit: its bytes are skipped up to its end.
    std::function<void()> oversized;
};

// Reads `fd` line by line until its end, or until `wake_fd` (when not -1)
// becomes readable. A last line without a line feed still counts.
void read_lines(int fd, int wake_fd, std::size_t max_line, const LineHandlers& handlers);

}  // namespace quillmere::companion

/*
 * Moves newline-delimited messages between file descriptors and the program. Outgoing messages
 * pass through a queue guarded by mu_, which write() fills and run() empties on the writer's own
 * thread. Incoming bytes are gathered by read_lines() on the calling thread, which also runs the
 * handlers.
 */
#include "companion/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace quillmere::companion {

// thread_ is the last member declared, so the mutex, the queue and the flags exist before run()
// starts to use them.
LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

LineWriter::~LineWriter() { close(); }

void LineWriter::write(std::string message) {
    message += '\n';
    {
        std::lock_guard lock(mu_);
        if (closing_ || failed_) return;
        queue_.push_back(std::move(message));
    }
    cv_.notify_one();
}

void LineWriter::close() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
    for (;;) {
        std::string msg;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
            // An empty queue here means closing_ is set, so messages queued before close() are
            // still written first.
            if (queue_.empty()) return;
            msg = std::move(queue_.front());
            queue_.pop_front();
        }
        // write() on a pipe may take only part of the message, hence the loop. The lock is not
        // held here, so callers can go on queueing while the descriptor blocks.
        std::string_view rest = msg;
        while (!rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                spdlog::debug("standard output closed: {}", std::strerror(errno));
                std::lock_guard lock(mu_);
                failed_ = true;
                queue_.clear();
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

void read_lines(int fd, int wake_fd, std::size_t max_line, const LineHandlers& handlers) {
    std::string line;
    bool skipping = false;  // inside a line that grew too long
    char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (wake_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            std::size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!skipping) {
                // The limit counts bytes without the line feed, and a line of exactly max_line
                // passes. skipping stays set until the line feed, so oversized() runs once per
                // line however many reads it spans.
                if (line.size() + piece.size() > max_line) {
                    skipping = true;
                    line.clear();
                    handlers.oversized();
                } else {
                    line.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!skipping) handlers.line(line);
            line.clear();
            skipping = false;
        }
    }
    if (!skipping && !line.empty()) handlers.line(line);
}

}  // namespace quillmere::companion

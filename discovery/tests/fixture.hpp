#pragma once
// Temp folders, files, links and scripts for discovery tests. Every test gets
// its own folder so parallel runs never meet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "discovery/context.hpp"

namespace quillmere::discovery::fixture {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm-disc-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return root_; }
    fs::path operator/(std::string_view rel) const { return root_ / rel; }

    fs::path dir(std::string_view rel) const {
        fs::create_directories(root_ / rel);
        return root_ / rel;
    }
    fs::path file(std::string_view rel, std::string_view content = "") const {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path script(std::string_view rel, std::string_view body) const {
        fs::path p = file(rel, std::string("#!/bin/sh\n") + std::string(body) + "\n");
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return p;
    }
    fs::path link(std::string_view rel, const fs::path& target) const {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        fs::create_symlink(target, p);
        return p;
    }

private:
    fs::path root_;
};

// The entry's own modification time (a link's, not its target's), Unix seconds.
inline void set_mtime(const fs::path& p, std::int64_t secs) {
    timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A context that sees nothing of the real machine.
inline Context empty_context() {
    Context c;
    c.home.reset();
    c.path_env.reset();
    c.system_tool_dirs.clear();
    c.system_applications_dir = "/nonexistent-qm-applications";
    c.executable.reset();
    c.listing_runner = [](const fs::path&, const std::vector<std::string>&, std::chrono::milliseconds) {
        return std::optional<std::string>{};
    };
    return c;
}

}  // namespace quillmere::discovery::fixture

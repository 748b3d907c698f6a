#pragma once
// The signed-in account, kept across runs in ~/.quillmere/auth_session.json
// (readable by its owner only). Nothing holds it in memory: every user reads
// the file anew.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quillmere::desktop {

struct AuthUser {
    std::string id;
    std::string email;
    std::string display_name;
    friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

struct AuthSession {
    std::string token;
    AuthUser user;
    friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

// home/.quillmere/auth_session.json; does not touch the disk.
std::filesystem::path auth_session_path(const std::filesystem::path& home);

// The saved session, or none for a file that is missing or does not read as
// exactly one session. Never changes the file.
std::optional<AuthSession> read_saved_auth_session(const std::filesystem::path& home);

// Replaces the file as a whole: a temporary file of mode 0600 in the same
// folder, renamed over the old one, so that readers never see a partial or
// mixed text and the file is never readable by others. Missing folders are
// created with mode 0700. Errors carry the page's texts.
base::Status save_auth_session(const std::filesystem::path& home, const AuthSession& session);

// The file's text: the pretty form without a final line break.
std::string session_file_text(const AuthSession& session);

}  // namespace quillmere::desktop

namespace quillmere::base::json {

template <>
struct Record<desktop::AuthUser> {
    using T = desktop::AuthUser;
    QM_RECORD(AuthUser);
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("email", &T::email),
        field("display_name", &T::display_name),
    };
};

template <>
struct Record<desktop::AuthSession> {
    using T = desktop::AuthSession;
    QM_RECORD(AuthSession);
    static constexpr auto fields = std::tuple{
        field("token", &T::token),
        field("user", &T::user),
    };
};

}  // namespace quillmere::base::json

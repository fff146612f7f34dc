#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace krvn::platform {

std::filesystem::path NamedMutex::lock_file(std::string_view name) {
    std::filesystem::path dir = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::error_code ec;
        if (std::filesystem::is_directory(runtime, ec)) dir = runtime;
    }
    // "Global\KorvaneDesktop" must become one plain file name.
    std::string file;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
        file += plain ? c : '_';
    }
    return dir / (file + ".lock");
}

NamedMutex::NamedMutex(std::string_view name) {
    const std::string path = lock_file(name).string();
    // O_NOFOLLOW: /tmp is shared, and a planted link must not make us create files elsewhere.
    // O_CLOEXEC: a child (the update helper restarting us) must not inherit the lock, or the new
    // instance would take its own parent's lock for another running instance.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        last_error_ = errno;
        return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    last_error_ = errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : errno;
    ::close(fd_);
    fd_ = -1;
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0) ::close(fd_);
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), last_error_(other.last_error_) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        last_error_ = other.last_error_;
    }
    return *this;
}

}  // namespace krvn::platform

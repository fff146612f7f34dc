#pragma once
// Named mutexes as the single-instance check uses them: creating one tells whether another process
// holds the same name. This machine has no named kernel objects, so an advisory lock (flock) on a
// file named after the mutex in the runtime folder (XDG_RUNTIME_DIR, else /tmp) stands in. The
// lock lives as long as the object, and ends with the process at the latest.
#include <filesystem>
#include <string>
#include <string_view>

namespace krvn::platform {

// The code the creation leaves when another process held the name first.
inline constexpr int ERROR_ALREADY_EXISTS = 183;

class NamedMutex {
public:
    // Never throws: a mutex that cannot be created reports its errno in last_error().
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // 0 when this object holds the name, ERROR_ALREADY_EXISTS when another process does,
    // otherwise the errno of the failed creation.
    int last_error() const { return last_error_; }
    bool held() const { return fd_ >= 0 && last_error_ == 0; }

    // The file that stands for `name`.
    static std::filesystem::path lock_file(std::string_view name);

private:
    int fd_ = -1;
    int last_error_ = 0;
};

}  // namespace krvn::platform

/*
 * Resolves the running executable through the /proc/self/exe link, giving an empty path when the
 * link cannot be read, and checks for the install marker beside it.
 */
#include "platform/process.h"

namespace krvn::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool is_packaged_build() {
    std::error_code ec;
    return std::filesystem::exists(executable_path().parent_path() / "korvane.packaged", ec);
}

}  // namespace krvn::platform

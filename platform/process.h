#pragma once
// Facts about the running program.
#include <filesystem>

namespace krvn::platform {

// Full path of the running executable.
std::filesystem::path executable_path();
// True when the program runs from its installed location. The install step marks that location
// with a file named "korvane.packaged" beside the executable.
bool is_packaged_build();

}  // namespace krvn::platform

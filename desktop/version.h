#pragma once

namespace krvn {
// The program's version: shown to the page in its markers and the state reply, and compared
// against the service's release by the update check.
inline constexpr const char* VERSION = "2.0.3";
}  // namespace krvn

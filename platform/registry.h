#pragma once
// Read-only registry. This machine has no registry, so a JSON file stands in for it: one object
// whose keys are a view and a key path joined by backslashes ("HKLM64\\SOFTWARE\\Classes\\...")
// and whose values are objects of value name to text. The file is the one KRVN_REGISTRY names,
// else registry.json beside the executable.
//
// A file that is missing, empty or not such JSON holds no keys: every read then finds nothing,
// as a read of an absent key does on Windows. Key paths and value names compare without regard to
// ASCII case, as the registry compares them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::platform {

enum class RegistryView {
    HKLM32,  // HKEY_LOCAL_MACHINE, 32-bit view (KEY_WOW64_32KEY)
    HKLM64,  // HKEY_LOCAL_MACHINE, 64-bit view (KEY_WOW64_64KEY)
    HKCU,    // HKEY_CURRENT_USER
};

// The prefix of a view in the file's keys: "HKLM32", "HKLM64" or "HKCU".
std::string_view registry_view_name(RegistryView view);

// The file read for the registry.
std::filesystem::path registry_file();

// The text value `value_name` of `key` (a path such as "SOFTWARE\\Microsoft\\..." without the
// view). Nothing when the file, the key or the value is missing, or the value is not text.
std::optional<std::string> registry_read_text(RegistryView view, std::string_view key,
                                              std::string_view value_name);

}  // namespace krvn::platform

#include "platform/registry.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace krvn::platform {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A key path written with a leading, trailing or doubled backslash names the same key.
std::string normal_key(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// The file's contents, or a discarded value when it cannot be read or parsed. Read on every call:
// the file is small, reads are rare, and tests change it between reads.
nlohmann::json read_registry_file() {
    std::ifstream in(registry_file(), std::ios::binary);
    if (!in) return nlohmann::json(nlohmann::json::value_t::discarded);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string_view registry_view_name(RegistryView view) {
    switch (view) {
        case RegistryView::HKLM32:
            return "HKLM32";
        case RegistryView::HKLM64:
            return "HKLM64";
        case RegistryView::HKCU:
            return "HKCU";
    }
    return "";
}

std::filesystem::path registry_file() {
    if (const char* named = std::getenv("KRVN_REGISTRY"); named && *named) return named;
    return executable_path().parent_path() / "registry.json";
}

std::optional<std::string> registry_read_text(RegistryView view, std::string_view key,
                                              std::string_view value_name) {
    const nlohmann::json file = read_registry_file();
    if (!file.is_object()) return std::nullopt;
    const std::string wanted = std::string(registry_view_name(view)) + "\\" + normal_key(key);
    for (const auto& [file_key, values] : file.items()) {
        if (!iequal(normal_key(file_key), wanted) || !values.is_object()) continue;
        for (const auto& [name, value] : values.items())
            if (iequal(name, value_name))
                return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace krvn::platform

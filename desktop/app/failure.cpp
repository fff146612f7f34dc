/*
 * Turns an exception into a short kind name taken from its runtime type, demangled when the ABI
 * allows, and joins it with the message for display.
 */
#include "desktop/app/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace krvn {

std::string failure_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // Falls back to the raw mangled name when demangling fails;
    // std::filesystem::__cxx11::filesystem_error ends as "filesystem_error" after the cuts below.
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Template arguments would hide the name's last component; cut them before looking for "::".
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string failure_text(const std::exception& e) { return failure_kind(e) + ": " + e.what(); }

}  // namespace krvn

/*
 * Gives the same "kind: message" text as the app's version, but the kind is the whole demangled
 * name, namespaces and template arguments included, or the mangled name when demangling fails.
 */
#include "desktop/bridge/failure_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace krvn::bridge {

std::string failure_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string failure_text(const std::exception& e) { return failure_kind(e) + ": " + e.what(); }

}  // namespace krvn::bridge

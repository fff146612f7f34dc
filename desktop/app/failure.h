#pragma once
// A failure shown as text is its kind's name, ": " and its message.
#include <exception>
#include <string>

namespace krvn {

// The exception's type name without namespaces, e.g. "runtime_error", "filesystem_error".
std::string failure_kind(const std::exception& e);
// "kind: message".
std::string failure_text(const std::exception& e);

}  // namespace krvn

#pragma once
// Failures shown as text are "kind: message": the exception's type name and its message.
#include <exception>
#include <string>

namespace krvn::bridge {

std::string failure_kind(const std::exception& e);
std::string failure_text(const std::exception& e);

}  // namespace krvn::bridge

#pragma once
// Message boxes. A GTK dialog when a display is there and dialogs are not disabled; otherwise,
// and whenever KRVN_NO_DIALOGS=1 is set, the title and text go to standard output and the call
// returns at once, so automated runs never block on a dialog.
#include <string>

namespace krvn::platform {

// Icon and button flags as the message box takes them.
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

// Blocks until the user dismisses the dialog.
void message_box(const std::string& title, const std::string& text, unsigned flags);

}  // namespace krvn::platform

/*
 * Shows a modal GTK message dialog, or prints the title and text to standard output when dialogs
 * are disabled or GTK cannot initialise.
 */
#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krvn::platform {

namespace {
bool dialogs_disabled() {
    const char* v = std::getenv("KRVN_NO_DIALOGS");
    // Any non-empty value other than 0 disables dialogs; unset, empty or 0 leaves them on.
    return v && std::strcmp(v, "0") != 0 && *v;
}

void print_dialog(const std::string& title, const std::string& text) {
    std::printf("[%s]\n%s\n", title.c_str(), text.c_str());
    std::fflush(stdout);
}

GtkMessageType message_type(unsigned flags) {
    // Only the icon bits (0xF0) choose the type; MB_ICONINFORMATION and any unknown icon fall
    // through to INFO.
    switch (flags & 0xF0) {
        case MB_ICONERROR: return GTK_MESSAGE_ERROR;
        case MB_ICONWARNING: return GTK_MESSAGE_WARNING;
        default: return GTK_MESSAGE_INFO;
    }
}
}  // namespace

void message_box(const std::string& title, const std::string& text, unsigned flags) {
    if (dialogs_disabled() || !gtk_init_check(nullptr, nullptr)) return print_dialog(title, text);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(flags), GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace krvn::platform

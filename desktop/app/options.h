#pragma once
// The command line.
#include <optional>
#include <string>
#include <variant>

namespace krvn::app {

struct Options {
    bool no_window = false;
    int port = 0;
    std::string host = "127.0.0.1";
    std::optional<std::string> server;
    bool fake_cam = false;
    std::optional<std::string> fake_video;
    bool auto_start = false;
    int secs = 0;
    bool repair_vcam = false;

    bool test_mode() const { return fake_cam || (fake_video && !fake_video->empty()); }
};

// Thrown to end the process with a code and no dialog (help, a bad command line, a second
// instance, a missing web runtime).
struct ExitRequest {
    int code;
};

// Parses argv. Help prints the usage and throws ExitRequest{0}; a command line that does not
// parse prints a usage message on the error output and throws ExitRequest{2}.
Options parse_command_line(int argc, const char* const* argv);

}  // namespace krvn::app

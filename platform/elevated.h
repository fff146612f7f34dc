#pragma once
// Running a system program with administrator rights and waiting for it. This machine has no
// elevation prompt: the program is started from PATH as the current user, which is what the
// prompt amounts to when the user agrees. Tests put a fake program on PATH.
#include <chrono>
#include <string>
#include <variant>

namespace krvn::platform {

// The exit code Windows reports for a process that is still running.
inline constexpr int STILL_ACTIVE = 259;

// The program's exit code, or a text when it could not be started: "启动失败(%d)" with the errno.
using ElevatedResult = std::variant<int, std::string>;

// Starts `program` (looked up on PATH) with `parameters` as its one argument, the parameter text
// exactly as it would follow the program on a Windows command line, with standard input from
// /dev/null and none of our other descriptors. Waits at most `limit` for it to end.
//
// A program killed by a signal gives 128 + the signal number, as a shell reports it. A program
// still running after `limit` gives STILL_ACTIVE and is left running, as an elevated process is on
// Windows: killing a registration half way could leave it half written. A thread of ours reaps it
// whenever it ends.
ElevatedResult run_elevated(const std::string& program, const std::string& parameters,
                            std::chrono::milliseconds limit);

}  // namespace krvn::platform

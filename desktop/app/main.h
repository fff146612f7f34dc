#pragma once

namespace krvn::app {
// The process: logging, then the start-up sequence under the failure guard. Returns the exit code.
int main(int argc, char** argv);
}  // namespace krvn::app

#pragma once
// The self-test driver of automated runs: after a number of seconds it records the bridge
// statistics and the device's figures, logs them, and ends the run.
#include <chrono>
#include <mutex>
#include <optional>

#include "desktop/app/backend.h"

namespace krvn::app {

class SelfTest {
public:
    // Starts the driver on a detached thread, counting `secs` from now.
    void start(Backend& backend, int secs);
    // The result once the driver has stored it; empty when the run ended before.
    std::optional<config::Settings> result() const;

private:
    mutable std::mutex mutex_;
    std::optional<config::Settings> result_;
};

// The run's exit code under the self-test: 0 when frames arrived and no error was reported.
int self_test_exit_code(const std::optional<config::Settings>& result);

// One line of JSON with ", " and ": " separators and non-ASCII written as it is.
std::string spaced_json(const config::Settings& value);

}  // namespace krvn::app

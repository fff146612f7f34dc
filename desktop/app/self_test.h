#pragma once
// The self-test driver of automated runs: after a number of seconds it records the bridge
// statistics and the device's figures, logs them, and ends the run.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/app/backend.h"

namespace krvn::app {

class SelfTest {
public:
    // Starts the driver on a detached thread, counting `secs` from now.
    void start(Backend& backend, int secs);
    // Called once the window loop has returned: a driver still sleeping then records nothing.
    void cancel();
    // The result once the driver has stored it; empty when the run ended before.
    std::optional<config::Settings> result() const;

private:
    // Shared with the driver thread, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
        std::optional<config::Settings> result;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The run's exit code under the self-test: 0 when frames arrived and no error was reported.
int self_test_exit_code(const std::optional<config::Settings>& result);

// One line of JSON with ", " and ": " separators and non-ASCII written as it is.
std::string spaced_json(const config::Settings& value);

}  // namespace krvn::app

/*
 * The driver thread waits on a condition variable until its deadline or until cancel() is called.
 * At the deadline it snapshots the bridge and virtual camera figures, logs them and asks the
 * backend to quit. The exit code is derived from the stored result.
 */
#include "desktop/app/self_test.h"

#include <thread>

#include "desktop/app/log.h"

namespace krvn::app {

// Recurses through objects and arrays to put a space after each separator. Scalars are dumped with
// no indent, non-ASCII kept as it is, and invalid UTF-8 replaced instead of throwing.
std::string spaced_json(const config::Settings& value) {
    std::string out;
    if (value.is_object()) {
        out = "{";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ", ";
            out += config::Settings(it.key()).dump() + ": " + spaced_json(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + spaced_json(value[i]);
        return out + "]";
    }
    return value.dump(-1, ' ', false, config::Settings::error_handler_t::replace);
}

void SelfTest::start(Backend& backend, int secs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    std::thread([state = state_, &backend, deadline] {
        std::unique_lock lock(state->mutex);
        // True only when cancel() came first; the deadline alone returns false, and the record is
        // taken.
        if (state->wake.wait_until(lock, deadline, [&] { return state->cancelled; })) return;
        config::Settings record = backend.bridge.status();
        record["vcam_frames"] = backend.vcam.frames();
        auto device = backend.vcam.device();
        record["vcam_device"] = device ? config::Settings(*device) : config::Settings(nullptr);
        state->result = record;
        // Under the lock, so a run that has already ended never shows a result line.
        log("自测结果:", spaced_json(record));
        // Released before the quit request, so cancel() and result() on the main thread need not
        // wait for it.
        lock.unlock();
        backend.request_quit();
    }).detach();
}

void SelfTest::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
}

std::optional<config::Settings> SelfTest::result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

int self_test_exit_code(const std::optional<config::Settings>& result) {
    if (!result) return 2;
    auto frames = result->value("frames", 0);
    // {"frames": 120, "error": ""} gives 0, while no frames, a non-empty error or no result gives
    // 2. A missing or non-string error counts as none.
    auto error = result->contains("error") && (*result)["error"].is_string() ? (*result)["error"].get<std::string>() : "";
    return frames > 0 && error.empty() ? 0 : 2;
}

}  // namespace krvn::app

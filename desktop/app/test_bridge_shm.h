#pragma once
// TEST SUPPORT ONLY. With KRVN_TEST_BRIDGE_SHM=/name in the environment, the frame bridge reads
// its frames from that named POSIX shared memory (written by tools/frame_writer) instead of a
// buffer posted to a page, so tests can stream frames into a running program from outside.
// Without the variable nothing happens.
#include "desktop/bridge/frame_bridge.h"

namespace krvn::app {

// Maps the named memory, attaches it to `bridge` and starts the reader. A failure is logged and
// start-up goes on. The mapping is kept until the process ends, past any reader.
void attach_test_bridge_shm(bridge::FrameBridge& bridge);

}  // namespace krvn::app

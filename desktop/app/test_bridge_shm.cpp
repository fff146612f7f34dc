/*
 * Lets a test feed the bridge from a named shared memory instead of a page buffer: it opens the
 * memory, attaches it and starts the reader, logging each outcome without ever stopping start-up.
 */
#include "desktop/app/test_bridge_shm.h"

#include <cstdlib>
#include <memory>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "platform/shared_buffer.h"

namespace krvn::app {

void attach_test_bridge_shm(bridge::FrameBridge& bridge) {
    const char* name = std::getenv("KRVN_TEST_BRIDGE_SHM");
    if (!name || !*name) return;
    try {
        // Never unmapped: a reader that outlives stop() may still be reading it.
        static std::unique_ptr<platform::PosixSharedMemory> shm =
            platform::PosixSharedMemory::open_existing(name);
        if (!bridge.attach_memory({shm->data(), shm->size()})) {
            log("帧桥（测试）：共享内存不可用:", name, bridge.error());
            return;
        }
        bridge.start();
        log("帧桥（测试）：读取共享内存", name);
    } catch (const std::exception& e) {
        log("帧桥（测试）：打不开共享内存", name, failure_text(e));
    }
}

}  // namespace krvn::app

#pragma once
// Backend: the one event loop on its own thread, carrying the local server; it owns the one
// virtual camera and the one frame bridge, and takes everything down once, in order, at the end.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/config/settings.h"
#include "desktop/localsrv/server.h"
#include "desktop/vcam/virtual_cam.h"

namespace krvn::app {

// `vcam_fps` read as a whole number: 30 when missing, a fraction cut off, a text of digits read
// as a number; anything else throws.
int read_vcam_fps(const config::Settings& cfg);

class Backend {
public:
    explicit Backend(config::Settings& cfg);
    ~Backend();

    // Starts the backend thread and binds the local server; waits at most 20 s. Returns the port.
    unsigned short start(const std::string& host, unsigned short port);
    // Ends the run as if the user had closed the window. Never on the backend thread.
    void request_quit();
    // The window's closing hook: stops the frame bridge while the web view still lives.
    void before_close();
    // The window's closed hook and the last step of the run; does its work once.
    void shutdown();

    config::Settings& cfg;
    boost::asio::io_context loop;
    vcam::VirtualCam vcam;
    bridge::FrameBridge bridge;
    localsrv::Ctx ctx;
    std::shared_ptr<localsrv::ServerHandle> runner;
    unsigned short port = 0;
    std::shared_ptr<localsrv::LocalServer> srv;

private:
    std::atomic<bool> _closed{false};
    std::mutex shutdown_mutex_;  // a second caller waits until the first has finished the steps
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread _thread;
};

}  // namespace krvn::app

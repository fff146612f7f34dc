// The fake remote service as a program, for demos and for tests that need it in another process.
// Prints "listening <port>" once bound and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/fake/fake_service.h"

namespace {

int usage(const char* why) {
    std::cerr << "fake_service: " << why << "\n"
              << "usage: fake_service [--port N] [--mode portal|node] [--token T] [--user U] [--password P] [--log]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    krvn::fake::Options opts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--log") {
            opts.log_requests = true;
            continue;
        }
        if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
        std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            if (*end || port < 0 || port > 65535) return usage("bad port");
            opts.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--mode") {
            if (value == "portal") opts.mode = krvn::fake::Mode::portal;
            else if (value == "node") opts.mode = krvn::fake::Mode::node;
            else return usage("mode must be portal or node");
        } else if (arg == "--token") {
            opts.token = value;
        } else if (arg == "--user") {
            opts.user = value;
        } else if (arg == "--password") {
            opts.password = value;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }

    // Block the stop signals before the server thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        krvn::fake::FakeService service(opts);
        std::cout << "listening " << service.port() << std::endl;
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake_service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

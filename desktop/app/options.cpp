/*
 * Parses the command line with CLI11 into Options and turns help and parse errors into ExitRequest
 * codes, so CLI11 never exits the process itself.
 */
#include "desktop/app/options.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace krvn::app {

Options parse_command_line(int argc, const char* const* argv) {
    Options o;
    CLI::App app{"Korvane 桌面版", "korvane"};
    app.add_flag("--no-window", o.no_window, "窗口隐藏（自动化测试用）");
    app.add_option("--port", o.port, "本地服务端口（默认依次试 8790~8799，都占用才由系统分配）")
        ->check(CLI::Range(0, 65535));
    app.add_option("--host", o.host);
    app.add_option("--server", o.server, "临时覆盖 GPU 服务端/门户地址，不写入配置");
    app.add_flag("--fake-cam", o.fake_cam, "用 Chromium 内置假摄像头（自测用）");
    app.add_option("--fake-video", o.fake_video, "用视频文件（y4m/mjpeg）冒充摄像头，隐含 --fake-cam");
    app.add_flag("--auto-start", o.auto_start, "页面就绪后自动点「开始」（自测用，不写入配置）");
    app.add_option("--secs", o.secs, "跑这么多秒后打印帧桥统计并退出（自测用）");
    app.add_flag("--repair-vcam", o.repair_vcam,
                 "只做一件事：提权重新注册虚拟摄像头驱动并弹窗报告（开始菜单「修复虚拟摄像头」走这里）");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        throw ExitRequest{0};
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n" << app.help() << std::flush;
        throw ExitRequest{2};
    }
    return o;
}

}  // namespace krvn::app

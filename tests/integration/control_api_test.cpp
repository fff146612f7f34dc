// The local control API and the virtual camera diagnosis, driven through the real korvane over
// HTTP: fake video devices under a temporary sysfs and device root, a registry file, frames from
// tools/frame_writer in named shared memory, and the settings folder on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>

#include "desktop/bridge/layout.h"
#include "platform/shared_buffer.h"
#include "support/korvane_process.h"
#include "unit/vcam_fake_devices.h"

using namespace krvn;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using krvn::test::http;
using krvn::test::KorvaneProcess;
using namespace std::chrono_literals;

namespace {

// The exact no-driver message the tests expect in the device block and in a failed open; whole
// replies are compared against it, so any change to the wording has to be made here as well.
const std::string NO_DRIVER =
    "没有找到虚拟摄像头驱动。\n"
    "正常情况下安装包已自动装好，若出现此提示，请在开始菜单里运行「修复虚拟摄像头」，或用管理员身份重新安装一"
    "次本软件。";
// The driver folder a development run reports as driver_dir and looks in for the filter libraries.
// The repair checks below fix only the text for a library missing from it, so they hold whether or
// not the libraries are present in the tree.
const fs::path DEV_DRIVER_DIR = fs::path(KRVN_SOURCE_DIR) / "vendor" / "UnityCapture-master" / "Install";

// An HTTP status with its body parsed as ordered JSON, so the server's key order survives and
// keys() can compare it.
struct Reply {
    int status;
    Json body;
};

// Parses without throwing, so a body that is not JSON comes back as a discarded value. That is
// flagged as a non-fatal failure but still returned, so the caller's own assertions run and report
// the status.
Reply call(const std::string& method, int port, const std::string& path, const std::string& body = "") {
    auto r = http(method, port, path, body);
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << method << " " << path << " gave " << r.status << ": " << r.body;
    return {r.status, j};
}
Reply get(int port, const std::string& path) { return call("GET", port, path); }
Reply post(int port, const std::string& path, const std::string& body = "") {
    return call("POST", port, path, body);
}

// Key names in the order the reply gave them. Because Json is ordered_json, comparing these lists
// checks field order as well as the set of fields.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Reads the whole file in binary mode, so bytes compare exactly. A missing file gives an empty
// string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The filter's registration as given, beside the web runtime's registration, without which the
// program does not start.
void write_registry(const fs::path& file, const Json& reg64_name) {
    Json reg = Json::object();
    reg["HKLM32\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"] = {
        {"pv", "126.0.0.0"}};
    // A null name leaves the filter's 64-bit entry out entirely, and the diagnosis then reports
    // reg64 as null.
    if (!reg64_name.is_null())
        reg[std::string(
            "HKLM64\\SOFTWARE\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\"
            "{5C2CD55C-92AD-4999-8666-912BD3E70010}")] = {{"FriendlyName", reg64_name}};
    // The program finds this file through KRVN_REGISTRY.
    std::ofstream(file) << reg.dump();
}

// Reads everything written to a FIFO device, so the program's frame writes never block. Opened
// read-write: the FIFO then always has a reader, and no writer's close ends our reading.
class FifoDrain {
  public:
    // O_RDWR makes this descriptor both reader and writer of the FIFO, and O_NONBLOCK keeps reads
    // from stalling. A failed open does not throw, so callers check ok() before relying on the
    // count.
    explicit FifoDrain(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
        // The 50 ms poll timeout lets the thread see stop_ within about that long. Each read takes
        // up to 1 MiB, and only the running byte total is kept.
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 20);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // A timeout or an interrupted poll just loops back to check stop_ again.
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::read(fd_, buf.data(), buf.size());
                if (n > 0) bytes_ += static_cast<std::uint64_t>(n);
            }
        });
    }
    // stop_ is set before the join, so the thread leaves after its current poll. The descriptor is
    // closed only once nothing can read from it.
    ~FifoDrain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Read on the test thread while the drain thread adds to it. Being atomic, it is never torn,
    // but it may lag the device by one read in flight.
    std::uint64_t bytes() const { return bytes_; }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

// tools/frame_writer in a child process, ended at the latest when the object goes.
class FrameWriter {
  public:
    // Puts the built tool's path first, because posix_spawn takes an explicit path and does not
    // search PATH. argv points into the args strings, which outlive the call.
    explicit FrameWriter(std::vector<std::string> args) {
        args.insert(args.begin(), (fs::path(KRVN_BINARY_DIR) / "tools" / "frame_writer").string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to /dev/null, so its printing cannot fill a pipe or
        // clutter the test log. Standard error stays inherited.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // If the spawn fails, pid_ is set back to -1, so started() is false and the destructor
        // signals nothing.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // SIGKILL followed by waitpid stops the writer hard and reaps it. No writer outlives the
    // object, even when an assertion returns early from the test.
    ~FrameWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// The frame buffer the page would get, as named shared memory that the writer tool opens.
class NamedFrameBuffer {
  public:
    // The name carries this process's id, so test runs side by side do not share a buffer.
    NamedFrameBuffer() : name_("/krvn-ctl-test-" + std::to_string(::getpid())) {
        // The header plus SLOTS slots, each sized for a 1920x1080 frame, so every frame size the
        // tests write fits.
        const std::size_t size = bridge::HEADER + bridge::SLOTS * bridge::_slot_size(1920, 1080);
        shm_ = platform::PosixSharedMemory::create_or_open(name_, size);
    }
    // The mapping is released before the name is unlinked. Unlinking only removes the name; the
    // program's own mapping of the memory stays valid.
    ~NamedFrameBuffer() {
        shm_.reset();
        platform::PosixSharedMemory::unlink(name_);
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::unique_ptr<platform::PosixSharedMemory> shm_;
};

}  // namespace

// The start-up line, the state reply's device block and the diagnosis for our device, only OBS's
// and none; then a repair through the API, whose closing diagnosis sees the same devices.
TEST(ControlApi, DeviceBlockStartupLineAndDiagnosisPerSetup) {
    struct Case {
        const char* what;
        std::function<void(krvn::testing::FakeVideoRoot&)> setup;
        // The FriendlyName written to the registry and expected back as the diagnosis's reg64.
        // Null means no entry is written.
        Json reg64;
        // The expected device block without opened, frames and size, which are the same in every
        // case and are appended below.
        Json vcam;  // device block without frames and size
        std::string startup_line;
        Json listed;
        // Whether the diagnosis should judge the setup usable. Only the case with the device both
        // registered and listed expects true.
        bool ok;
    } cases[] = {
        {"our device",
         [](auto& v) {
             // With another camera at index 0, the expected block still names the device at index
             // 1, so the choice does not simply fall on the first device listed.
             v.add_file(0, "Integrated Webcam");
             v.add_file(1, "RO zidad");
         },
         "RO zidad",
         {{"backend", "unitycapture"}, {"device", "RO zidad"}, {"message", nullptr}},
         "虚拟摄像头  : 64位=已注册 32位=未注册 列表=['Integrated Webcam', 'RO zidad'] 后端=unitycapture",
         Json::array({"Integrated Webcam", "RO zidad"}),
         true},
        {"only OBS",
         [](auto& v) { v.add_file(4, "OBS Virtual Camera"); },
         "",
         {{"backend", "obs"}, {"device", "OBS Virtual Camera"}, {"message", nullptr}},
         "虚拟摄像头  : 64位=未注册 32位=未注册 列表=['OBS Virtual Camera'] 后端=obs",
         Json::array({"OBS Virtual Camera"}),
         false},
        {"none",
         [](auto&) {},
         nullptr,
         {{"backend", nullptr}, {"device", nullptr}, {"message", NO_DRIVER}},
         "虚拟摄像头  : 64位=未注册 32位=未注册 列表=[] 后端=无",
         Json::array(),
         false},
    };
    // Each case gets fresh app data, a fresh fake video root, its own registry and its own program
    // run, so nothing from one setup carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krvn::test::TempDir appdata;
        krvn::testing::FakeVideoRoot video;
        c.setup(video);
        const fs::path reg = appdata.path() / "registry.json";
        write_registry(reg, c.reg64);
        // A hidden run. The child finds the fake video root through the environment variables
        // FakeVideoRoot sets, which it inherits.
        KorvaneProcess korvane(appdata.path(), {"--no-window"}, {{"KRVN_REGISTRY", reg.string()}});
        const int port = korvane.port();
        ASSERT_GT(port, 0) << korvane.output();
        // Matched with its trailing newline, so the device list and backend must end the line
        // exactly.
        EXPECT_TRUE(korvane.wait_for_output(c.startup_line + "\n")) << korvane.output();

        Reply state = get(port, "/desktop/state");
        ASSERT_EQ(state.status, 200);
        // The appended fields come after the case's three in ordered_json, matching the reply's
        // order, which keys() checks. For "none" the expected block is backend null, device null,
        // message NO_DRIVER, opened false, frames 0, size [1280,720].
        Json vcam = c.vcam;
        vcam["opened"] = false;
        vcam["frames"] = 0;
        vcam["size"] = {1280, 720};
        EXPECT_EQ(state.body["vcam"], vcam) << state.body["vcam"].dump();
        EXPECT_EQ(keys(state.body["vcam"]), keys(vcam));

        // The diagnosis reply's field order is fixed. reg32 is null in every case because
        // write_registry never writes a 32-bit entry.
        Reply check = get(port, "/desktop/vcam_check");
        ASSERT_EQ(check.status, 200);
        EXPECT_EQ(keys(check.body), (std::vector<std::string>{"reg64", "reg32", "dll64", "dll32", "listed",
                                                              "backend", "device", "driver_dir", "ok"}));
        EXPECT_EQ(check.body["reg64"], c.reg64);
        EXPECT_EQ(check.body["reg32"], nullptr);
        EXPECT_EQ(check.body["listed"], c.listed);
        EXPECT_EQ(check.body["backend"], c.vcam["backend"]);
        EXPECT_EQ(check.body["device"], c.vcam["device"]);
        // driver_dir is the source tree's folder because this is a development run; the packaged
        // test below covers the other case.
        EXPECT_EQ(check.body["driver_dir"], DEV_DRIVER_DIR.string());
        EXPECT_EQ(check.body["ok"], c.ok);
        // Each diagnosis is also logged as JSON, and is found here by its prefix.
        EXPECT_TRUE(korvane.wait_for_output("虚拟摄像头诊断: {\"reg64\":"));

        // The repair always reports two steps, one per filter library.
        Reply repair = post(port, "/desktop/vcam_repair");
        ASSERT_EQ(repair.status, 200);
        EXPECT_EQ(keys(repair.body), (std::vector<std::string>{"steps", "diag"}));
        ASSERT_EQ(repair.body["steps"].size(), 2u);
        const char* files[] = {"UnityCaptureFilter64.dll", "UnityCaptureFilter32.dll"};
        // Only a missing library has fixed step text. When the library exists, its registration
        // outcome depends on the machine, so that step is not checked.
        for (int i = 0; i < 2; ++i) {
            if (!fs::exists(DEV_DRIVER_DIR / files[i])) {
                EXPECT_EQ(repair.body["steps"][i], std::string(files[i]) + ": 文件不存在（" +
                                                       (DEV_DRIVER_DIR / files[i]).string() + "）");
            }
        }
        // The repair ends with a fresh diagnosis, which equals the one just taken because no
        // device changed in between.
        EXPECT_EQ(repair.body["diag"], check.body);
        EXPECT_TRUE(korvane.wait_for_output("虚拟摄像头修复: {\"steps\":"));

        if (c.ok) {
            // The state reply keeps answering from the cached probe after the device is gone,
            // even after a diagnosis has found nothing.
            video.unlist(1);
            // The node is removed as well as the listing, so a fresh probe finds nothing, as the
            // null backend from vcam_check confirms.
            fs::remove(video.node(1));
            EXPECT_EQ(get(port, "/desktop/state").body["vcam"], vcam);
            EXPECT_EQ(get(port, "/desktop/vcam_check").body["backend"], nullptr);
            EXPECT_EQ(get(port, "/desktop/state").body["vcam"], vcam);
        }
        if (c.vcam["backend"].is_null()) {
            // No device: the open fails in its reply, and a device that appears afterwards is
            // found, since a failed probe is never kept.
            Reply open = post(port, "/desktop/vcam/open");
            // The open reports its failure in the body of a 200 reply, not through the HTTP
            // status.
            EXPECT_EQ(open.status, 200);
            EXPECT_EQ(open.body, (Json{{"ok", false}, {"error", NO_DRIVER}}));
            // Added at a new index, 2. The next state reply probes again and finds it, because
            // this run's failed probe was not kept.
            video.add_file(2, "RO zidad");
            EXPECT_EQ(get(port, "/desktop/state").body["vcam"]["backend"], "unitycapture");
        }
    }
}

// Everything the page does with the camera, through HTTP alone: open the fake device, stream
// frames, read the statistics, take a sample dump, close.
TEST(ControlApi, OpenStreamDumpAndClose) {
    // A FIFO drained in the background, rather than a file, lets the test count every byte written
    // while keeping the program's writes from blocking.
    krvn::test::TempDir appdata;
    krvn::testing::FakeVideoRoot video;
    const fs::path fifo = video.add_fifo(0, "RO zidad");
    FifoDrain drain(fifo);
    ASSERT_TRUE(drain.ok());
    NamedFrameBuffer frames;
    // KRVN_TEST_BRIDGE_SHM points the bridge at this named buffer, so frames come from the writer
    // tool instead of a page.
    KorvaneProcess korvane(appdata.path(), {"--no-window"}, {{"KRVN_TEST_BRIDGE_SHM", frames.name()}});
    const int port = korvane.port();
    ASSERT_GT(port, 0) << korvane.output();
    // Waits for the log line saying the bridge reads the named memory before any request is made.
    ASSERT_TRUE(korvane.wait_for_output("帧桥（测试）：读取共享内存")) << korvane.output();

    // Before any dump the state is idle. Asking for a dump while the camera is closed is refused
    // in the reply body.
    EXPECT_EQ(get(port, "/desktop/vcam/dump").body, (Json{{"state", "idle"}}));
    EXPECT_EQ(post(port, "/desktop/vcam/dump").body,
              (Json{{"ok", false},
                    {"error", "虚拟摄像头还没在输出画面——先点「开始」让换脸结果出来，再保存样张。"}}));

    Reply open = post(port, "/desktop/vcam/open");
    ASSERT_EQ(open.status, 200);
    // Compared as dumped text, so field order and the default 1280x720 size are checked exactly.
    EXPECT_EQ(open.body.dump(),
              R"({"ok":true,"device":"RO zidad","backend":"unitycapture","size":[1280,720]})");
    EXPECT_TRUE(korvane.wait_for_output("虚拟摄像头已打开: RO zidad unitycapture 1280 720\n"));
    EXPECT_EQ(post(port, "/desktop/vcam/open").body, open.body) << "an open device is not reopened";

    // While the camera is open, both diagnosis and repair are refused with status 400.
    Reply check = get(port, "/desktop/vcam_check");
    EXPECT_EQ(check.status, 400);
    EXPECT_EQ(check.body, (Json{{"error", "正在输出中，请先点「停止」再检测"}}));
    Reply repair = post(port, "/desktop/vcam_repair");
    EXPECT_EQ(repair.status, 400);
    EXPECT_EQ(repair.body, (Json{{"error", "正在输出中，请先点「停止」再修复"}}));

    // A new size waits for the next open.
    ASSERT_EQ(post(port, "/desktop/config", R"({"vcam_res": "1080"})").status, 200);
    // The state still shows 1280x720 while open. The 1080 setting takes effect only at the next
    // open, which is checked later.
    EXPECT_EQ(
        get(port, "/desktop/state").body["vcam"].dump(),
        R"({"backend":"unitycapture","device":"RO zidad","message":null,"opened":true,"frames":0,"size":[1280,720]})");

    // Held in an optional so the writer can be stopped and replaced mid-test. 1200 frames at 60 a
    // second keep frames flowing for about 20 seconds, longer than the dump needs.
    std::optional<FrameWriter> writer(
        std::in_place,
        std::vector<std::string>{"--shm", frames.name(), "--width", "640", "--height", "360", "--fps", "60",
                                 "--count", "1200"});
    ASSERT_TRUE(writer->started());
    Json status;
    // Waits until frames reach the camera, not just the bridge. status keeps the last reply for
    // the failure message.
    ASSERT_TRUE(krvn::test::wait_until(
        [&] { return (status = get(port, "/desktop/bridge/status").body)["vcam_frames"].get<int>() > 0; },
        20s))
        << status.dump();
    EXPECT_EQ(keys(status), (std::vector<std::string>{"attached", "posted", "running", "frames", "skipped",
                                                      "torn", "dropped", "fps", "ms", "size", "fmt", "age_s",
                                                      "error", "vcam_frames", "vcam_opened"}));
    EXPECT_EQ(status["attached"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["size"], Json::array({640, 360}));
    // With no --format given, the frames arrive as RGBA.
    EXPECT_EQ(status["fmt"], "RGBA");
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["vcam_opened"], true);

    // The dump request returns at once with its target folder and its duration, secs.
    Reply dump = post(port, "/desktop/vcam/dump");
    ASSERT_EQ(dump.status, 200);
    EXPECT_EQ(keys(dump.body), (std::vector<std::string>{"ok", "dir", "secs"}));
    EXPECT_EQ(dump.body["ok"], true);
    EXPECT_EQ(dump.body["secs"], 3);
    const fs::path dir = dump.body["dir"].get<std::string>();
    // Each dump gets a new folder under Korvane/vcam_dump in the app data folder.
    EXPECT_EQ(dir.parent_path(), appdata.path() / "Korvane" / "vcam_dump");
    EXPECT_TRUE(fs::is_directory(dir));
    // Collecting 90 frames at 60 a second leaves ample time to be refused.
    EXPECT_EQ(post(port, "/desktop/vcam/dump").body,
              (Json{{"ok", false}, {"error", "上一次样张还在采集中，请稍等几秒。"}}));

    // Polls progress until it settles, recording every state seen so the test can confirm
    // "collecting" was reported on the way.
    std::set<std::string> seen;
    Json progress;
    ASSERT_TRUE(krvn::test::wait_until(
        [&] {
            progress = get(port, "/desktop/vcam/dump").body;
            seen.insert(progress.value("state", ""));
            return progress["state"] == "done" || progress["state"] == "error";
        },
        60s))
        << progress.dump();
    EXPECT_TRUE(seen.count("collecting"));
    // The finished record is compared whole, field order included.
    EXPECT_EQ(progress, (Json{{"state", "done"},
                              {"got", 0},
                              {"count", 30},
                              {"saved", 30},
                              {"dir", dir.string()},
                              {"error", nullptr}}));
    // Names are numbered with three digits, from 000 to 029, so sorted names run in frame order.
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    ASSERT_EQ(files.size(), 30u);
    EXPECT_EQ(*files.begin(), "vcam_000.png");
    EXPECT_EQ(*files.rbegin(), "vcam_029.png");
    // Samples are saved at the camera's output size, 1280x720, not at the writer's 640x360.
    cv::Mat sample = cv::imread((dir / "vcam_029.png").string());
    EXPECT_EQ(sample.cols, 1280);
    EXPECT_EQ(sample.rows, 720);

    EXPECT_EQ(post(port, "/desktop/vcam/close").body, (Json{{"ok", true}}));
    // A write that finished as the device closed is counted just after; once the count stops,
    // every frame counted as written must have reached the device whole.
    std::uint64_t written = 0;
    Json after;
    // Each frame on the FIFO is 1280*720*3 = 2,764,800 bytes. The wait ends when the drained bytes
    // match the count exactly; for example, 100 frames need 276,480,000 bytes.
    EXPECT_TRUE(krvn::test::wait_until([&] {
        after = get(port, "/desktop/bridge/status").body;
        written = after["vcam_frames"].get<std::uint64_t>();
        return drain.bytes() == written * 1280 * 720 * 3;
    })) << drain.bytes()
        << " bytes for " << written << " frames";
    // At least as many frames as the dump had to collect were written.
    EXPECT_GE(written, 90u);
    EXPECT_EQ(after["vcam_opened"], false);
    Json state_vcam = get(port, "/desktop/state").body["vcam"];
    EXPECT_EQ(state_vcam["opened"], false);
    EXPECT_EQ(state_vcam["frames"], written) << "closing does not reset the count";
    // Closing a device that is already closed still answers ok.
    EXPECT_EQ(post(port, "/desktop/vcam/close").body, (Json{{"ok", true}})) << "closing a closed device";

    // The size set while open applies at this open.
    EXPECT_EQ(post(port, "/desktop/vcam/open").body["size"], Json::array({1920, 1080}));
    // Frames the bridge cannot read leave their failure in the record until the next open.
    writer.reset();
    // The unknown format name ZZZZ makes the bridge refuse every frame and set its error.
    writer.emplace(std::vector<std::string>{"--shm", frames.name(), "--width", "64", "--height", "36",
                                            "--format", "ZZZZ", "--fps", "30", "--count", "300"});
    ASSERT_TRUE(krvn::test::wait_until(
        [&] { return get(port, "/desktop/bridge/status").body["error"] != ""; }, 20s));
    // The writer is stopped before the close, so no further bad frame sets the error again after
    // the reopen clears it.
    writer.reset();
    EXPECT_EQ(post(port, "/desktop/vcam/close").body, (Json{{"ok", true}}));
    // Reopening clears the bridge's error, which the next line checks.
    ASSERT_EQ(post(port, "/desktop/vcam/open").body["ok"], true);
    EXPECT_EQ(get(port, "/desktop/bridge/status").body["error"], "");
    EXPECT_EQ(post(port, "/desktop/vcam/close").body, (Json{{"ok", true}}));
}

// The settings endpoint: DEFAULTS keys only, normalised values, the login token masked in both
// replies, bad bodies and values that would stop the next start refused with nothing changed.
TEST(ControlApi, SettingsMaskedNormalisedAndNeverUnloadable) {
    krvn::test::TempDir appdata;
    krvn::testing::FakeVideoRoot video;  // no devices
    fs::create_directories(appdata.path() / "Korvane");
    const fs::path config = appdata.path() / "Korvane" / "config.json";
    // The stored file holds a real login token and a key outside the defaults, "extra", which
    // loads and is kept.
    std::ofstream(config)
        << R"({"server": "http://127.0.0.1:9", "token": "shared", "auth_token": "secret-xyz",
        "public_url": "http://127.0.0.1:9", "vcam_res": "720", "vcam_fps": 30, "auto_start": false,
        "config_version": 9, "extra": "kept"})";

    Json expected_config;
    {
        // Scoped so this run exits before the second start reads the same settings.
        KorvaneProcess korvane(appdata.path(), {"--no-window"});
        const int port = korvane.port();
        ASSERT_GT(port, 0) << korvane.output();

        Reply state = get(port, "/desktop/state");
        EXPECT_EQ(keys(state.body),
                  (std::vector<std::string>{"version", "config", "mode", "auth", "vcam", "bridge",
                                            "probe_error", "update", "update_result"}));
        EXPECT_EQ(state.body["version"], "2.0.3");
        // auth_token comes back as ***, and the other keys come back in the file's order with
        // their stored values.
        EXPECT_EQ(
            state.body["config"].dump(),
            R"({"server":"http://127.0.0.1:9","token":"shared","auth_token":"***","public_url":"http://127.0.0.1:9",)"
            R"("vcam_res":"720","vcam_fps":30,"auto_start":false,"config_version":9,"extra":"kept"})");
        // A non-empty stored token counts as logged in. username is null because nothing supplies
        // one.
        EXPECT_EQ(state.body["auth"], (Json{{"logged_in", true}, {"username", nullptr}}));

        // server loses its trailing slashes, the number 1080 for vcam_res becomes the string
        // "1080", and unknown "nonsense" is dropped. The wrongly typed token, auto_start and
        // vcam_fps are kept as given.
        Reply changed =
            post(port, "/desktop/config",
                 R"({"server": "http://127.0.0.1:8//", "vcam_res": 1080, "nonsense": 1, "token": 5,
                                 "auto_start": "yes", "vcam_fps": "24"})");
        ASSERT_EQ(changed.status, 200) << changed.body.dump();
        EXPECT_EQ(keys(changed.body), (std::vector<std::string>{"ok", "config"}));
        EXPECT_EQ(changed.body["ok"], true);
        expected_config = Json::parse(
            R"({"server":"http://127.0.0.1:8","token":5,"auth_token":"***","public_url":"http://127.0.0.1:9",)"
            R"("vcam_res":"1080","vcam_fps":"24","auto_start":"yes","config_version":9,"extra":"kept"})");
        EXPECT_EQ(changed.body["config"].dump(), expected_config.dump());
        EXPECT_EQ(get(port, "/desktop/state").body["config"], changed.body["config"]);
        // With the camera closed, the new size applies at once.
        EXPECT_EQ(get(port, "/desktop/state").body["vcam"]["size"], Json::array({1920, 1080}))
            << "closed: at once";
        Json on_disk = Json::parse(read_text(config));
        EXPECT_EQ(on_disk["auth_token"], "secret-xyz") << "masking never touches the stored record";
        EXPECT_FALSE(on_disk.contains("nonsense"));
        EXPECT_EQ(on_disk["server"], "http://127.0.0.1:8");

        // Every 400 reply must carry a non-empty error string, and bodies that are not JSON
        // objects give 500. In the cases that mix fields, one bad field refuses the whole body,
        // valid fields included.
        struct Case {
            const char* body;
            int status;
        } refused[] = {
            {R"({"server": 5})", 400},
            {R"({"server": null})", 400},
            {R"({"vcam_fps": "fast"})", 400},
            {R"({"vcam_fps": [30]})", 400},
            {R"({"vcam_fps": 1e20})", 400},
            {R"({"vcam_fps": -3000000000})", 400},
            {R"({"config_version": "9"})", 400},
            {R"({"config_version": 3, "public_url": 7})", 400},
            {R"({"token": "t2", "server": {}})", 400},
            {R"([1, 2])", 500},
            {R"("server")", 500},
            {R"(not json)", 500},
        };
        // A snapshot that proves no refused body changes the file or the state.
        const std::string before = read_text(config);
        for (const auto& c : refused) {
            auto r = http("POST", port, "/desktop/config", c.body);
            EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
            if (c.status == 400) {
                Json j = Json::parse(r.body);
                EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << r.body;
            }
            EXPECT_EQ(read_text(config), before) << c.body;
            EXPECT_EQ(get(port, "/desktop/state").body["config"], expected_config) << c.body;
        }

        // Any other text than "1080" is 720.
        EXPECT_EQ(post(port, "/desktop/config", R"({"vcam_res": "1080p"})").body["config"]["vcam_res"],
                  "720");
        // Set back to "1080" so the saved settings still match expected_config at the next start.
        EXPECT_EQ(post(port, "/desktop/config", R"({"vcam_res": "1080"})").body["config"]["vcam_res"],
                  "1080");
    }

    // What was accepted loads at the next start.
    KorvaneProcess again(appdata.path(), {"--no-window"});
    // The second run reads the settings the first run saved.
    const int port = again.port();
    ASSERT_GT(port, 0) << again.output();
    EXPECT_EQ(get(port, "/desktop/state").body["config"], expected_config);
    EXPECT_EQ(get(port, "/desktop/state").body["vcam"]["size"], Json::array({1920, 1080}));

    // Logging out leaves "" in both replies.
    Reply out = post(port, "/desktop/config", R"({"auth_token": ""})");
    EXPECT_EQ(out.body["config"]["auth_token"], "");
    Reply state = get(port, "/desktop/state");
    EXPECT_EQ(state.body["config"]["auth_token"], "");
    EXPECT_EQ(state.body["auth"]["logged_in"], false);
}

// --repair-vcam: only the repair runs, the report is logged and shown, and the exit code is 0.
TEST(RepairOnlyMode, DevelopmentRunPrintsTheReportAndExitsZero) {
    krvn::test::TempDir appdata;
    krvn::testing::FakeVideoRoot video;
    video.add_file(0, "OBS Virtual Camera");
    // The registry path names a file that does not exist, so no registry entries are seen; the
    // repair runs and exits 0 anyway.
    KorvaneProcess korvane(appdata.path(), {"--repair-vcam", "--no-window", "--port", "1"},
                           {{"KRVN_REGISTRY", (appdata.path() / "no-registry.json").string()}});
    ASSERT_EQ(korvane.wait_exit(60s), 0) << korvane.output();
    const std::string out = korvane.output();
    std::string steps;
    // Expected step lines exist only for libraries missing from the tree.
    for (const char* file : {"UnityCaptureFilter64.dll", "UnityCaptureFilter32.dll"})
        if (!fs::exists(DEV_DRIVER_DIR / file))
            steps += std::string(file) + ": 文件不存在（" + (DEV_DRIVER_DIR / file).string() + "）\n";
    // The report is checked only when at least one library is missing, because only then is its
    // step text known here.
    if (steps.size() > 0) {
        const std::string report =
            steps +
            "\n64 位驱动：未注册\n32 位驱动：未注册\n系统摄像头列表：OBS Virtual Camera\n"
            "程序能否打开自带驱动：不行";
        // The report appears twice in a row: once as logged, then again under the dialog heading.
        EXPECT_NE(out.find(report + "\n[Korvane · 虚拟摄像头修复]\n" + report + "\n"), std::string::npos)
            << out;
    }
    EXPECT_EQ(out.find("本地服务已启动"), std::string::npos) << "nothing else runs";
    EXPECT_FALSE(fs::exists(appdata.path() / "Korvane" / "config.json")) << "settings are not even loaded";
}

// The installed program looks for its filter libraries beside itself and registers them through
// regsvr32.exe with the parameter text exactly as the filter's installer entry expects it.
TEST(RepairOnlyMode, PackagedRunRegistersTheFiltersBesideTheExecutable) {
    krvn::test::TempDir appdata, install, bin;
    krvn::testing::FakeVideoRoot video;
    video.add_file(0, "RO zidad");
    // A hard link makes the installed copy the same binary at a different path.
    fs::create_hard_link(krvn::test::korvane_binary(), install.path() / "korvane");
    // The empty korvane.packaged file beside the executable makes the run behave as installed: the
    // driver folder beside the binary, and output into app.log.
    std::ofstream(install.path() / "korvane.packaged").flush();
    fs::create_directories(install.path() / "driver");
    // The libraries only need to exist; their content is never loaded, because regsvr32.exe is
    // replaced by a script.
    for (const char* f : {"UnityCaptureFilter64.dll", "UnityCaptureFilter32.dll"})
        std::ofstream(install.path() / "driver" / f) << "MZ";
    const fs::path args_log = bin.path() / "args.log";
    // The fake regsvr32.exe appends each call's arguments, each followed by "|", then a newline,
    // and exits 5, so both registrations fail.
    std::ofstream(bin.path() / "regsvr32.exe") << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << args_log.string()
                                               << "'\necho >> '" << args_log.string() << "'\nexit 5\n";
    fs::permissions(bin.path() / "regsvr32.exe", fs::perms::owner_all);
    const fs::path reg = appdata.path() / "registry.json";
    // The registry says the 64-bit filter is registered under the device's name, which the report
    // then shows.
    write_registry(reg, "RO zidad");

    // bin comes first on PATH, so the fake is found before any real tool.
    std::vector<std::string> env_path = {bin.path().string() + ":" + std::getenv("PATH")};
    {
        // KorvaneProcess starts the build's binary; start the installed link the same way.
        pid_t pid;
        std::string exe = (install.path() / "korvane").string(), flag = "--repair-vcam";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        // An explicit environment, so only these variables reach the child. The fake video roots
        // are passed on from this process's FakeVideoRoot.
        std::vector<std::string> env = {"APPDATA=" + appdata.path().string(),
                                        "KRVN_NO_DIALOGS=1",
                                        "KRVN_REGISTRY=" + reg.string(),
                                        "PATH=" + env_path[0],
                                        std::string("KRVN_SYSFS_ROOT=") + std::getenv("KRVN_SYSFS_ROOT"),
                                        std::string("KRVN_DEV_ROOT=") + std::getenv("KRVN_DEV_ROOT")};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv[0] is the installed link's path, so the program sees itself beside the driver
        // folder.
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const fs::path driver = install.path() / "driver";
    // Each library is registered with /s, its path quoted, and the name parameter quoted as one
    // argument, 64-bit first.
    EXPECT_EQ(read_text(args_log), "/s \"" + (driver / "UnityCaptureFilter64.dll").string() +
                                       "\" \"/i:UnityCaptureName=RO zidad\"|\n/s \"" +
                                       (driver / "UnityCaptureFilter32.dll").string() +
                                       "\" \"/i:UnityCaptureName=RO zidad\"|\n");
    // The packaged build writes its output into app.log.
    const std::string log = read_text(appdata.path() / "Korvane" / "app.log");
    // Both registrations report exit code 5, yet the run still exits 0, and the report lists the
    // 64-bit driver from the registry.
    const std::string report =
        "UnityCaptureFilter64.dll: regsvr32 退出码 5\nUnityCaptureFilter32.dll: regsvr32 退出码 5\n\n"
        "64 位驱动：RO zidad\n32 位驱动：未注册\n系统摄像头列表：RO zidad\n程序能否打开自带驱动：可以";
    EXPECT_NE(log.find("[Korvane · 虚拟摄像头修复]\n" + report), std::string::npos) << log;
}

// The dump folder is handed to the desktop's file manager; a failure to start it is the reply.
TEST(ControlApi, DumpFolderOpensInTheFileManager) {
    krvn::test::TempDir appdata, bin;
    krvn::testing::FakeVideoRoot video;
    // bin comes first on PATH, so the fake xdg-open is found first.
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    KorvaneProcess korvane(appdata.path(), {"--no-window"}, {{"PATH", path}});
    const int port = korvane.port();
    ASSERT_GT(port, 0) << korvane.output();
    const fs::path root = appdata.path() / "Korvane" / "vcam_dump";

    // A file manager that ends at once with a failure (no handler for folders): its exit code
    // is the reply's error.
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\nexit 4\n";
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    Reply refused = post(port, "/desktop/vcam/dump/open");
    EXPECT_EQ(keys(refused.body), (std::vector<std::string>{"ok", "error"}));
    EXPECT_EQ(refused.body["ok"], false);
    // The reply's error names the exception type and the opener's exit code.
    EXPECT_EQ(refused.body["error"], "runtime_error: xdg-open 退出码 4") << refused.body.dump();

    const fs::path opened = bin.path() / "opened";
    // Writes the argument to a temporary file and renames it, so the test never reads a
    // half-written file.
    std::ofstream(bin.path() / "xdg-open", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
        << ".tmp' '" << opened.string() << "'\n";
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    // The folder is created for the opener even though no dump ran.
    EXPECT_EQ(post(port, "/desktop/vcam/dump/open").body, (Json{{"ok", true}}));
    EXPECT_TRUE(fs::is_directory(root));
    // The opener may finish after the reply, so the test waits for its file.
    ASSERT_TRUE(krvn::test::wait_until([&] { return fs::exists(opened); }));
    EXPECT_EQ(read_text(opened), root.string());
}

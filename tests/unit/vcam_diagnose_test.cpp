// Probe, diagnosis and repair of the virtual camera against fake devices, a registry file and fake
// registration programs on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "desktop/vcam/diagnose.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/registry.h"
#include "vcam_fake_devices.h"

using namespace krvn;
namespace kt = krvn::testing;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The 64-bit and 32-bit instance keys differ both in their view prefix and in the filter CLSID, so
// each view can hold its own name.
std::string key64() {
    return std::string("HKLM64\\SOFTWARE\\Classes\\CLSID\\") + vcam::CATEGORY_GUID + "\\Instance\\" +
           vcam::FILTER_CLSID;
}
std::string key32() {
    return std::string("HKLM32\\SOFTWARE\\Classes\\CLSID\\") + vcam::CATEGORY_GUID + "\\Instance\\" +
           vcam::FILTER_CLSID_32;
}

// Writes in binary mode, so the file gets exactly these bytes, including none at all.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file gives an empty string, which the wait loops treat as not yet written.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
  public:
    // The old value is copied before setenv, because the pointer from getenv may not survive the
    // change. Only the name pointer is kept, so the name must outlive the object; every caller
    // passes a literal.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if it was unset before.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder put in front of PATH, holding fake programs written as shell scripts.
class FakePrograms {
  public:
    // dir_ is declared before path_, so the folder exists when PATH is built from it, and PATH is
    // restored before the folder is removed.
    FakePrograms() : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {}
    // Each program gets a /bin/sh header and mode 0755, so a PATH lookup can run it directly.
    void add(const std::string& name, const std::string& body) {
        const fs::path p = dir_.path() / name;
        write_text(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
    }
    // A regsvr32.exe that appends each argument on a line of its own to the log, then exits.
    fs::path add_recording_regsvr32(int exit_code) {
        const fs::path log = dir_.path() / "regsvr32.log";
        add(vcam::REGSVR32, "echo \"argc=$#\" >> '" + log.string() +
                                "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                                "'; done\nexit " + std::to_string(exit_code) + "\n");
        return log;
    }
    const fs::path& dir() const { return dir_.path(); }

  private:
    kt::TempDir dir_;
    ScopedEnv path_;
};

// ordered_json yields items in insertion order, so comparing keys checks their order as well as
// which keys are present.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

}  // namespace

// KRVN_REGISTRY points registry reads at a JSON file whose keys begin with the view name. Every
// missing, empty or wrongly shaped file reads as no value rather than raising an error.
TEST(Registry, MissingEmptyOrMalformedFilesReadAsNoValue) {
    kt::TempDir dir;
    const fs::path file = dir.path() / "registry.json";
    ScopedEnv env("KRVN_REGISTRY", file.string());
    Json good;
    good[key64()] = {{"FriendlyName", "RO zidad"}, {"Number", 5}};
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> name64, number;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt, std::nullopt},
        {"not JSON", "{\"HKLM64\\\\", std::nullopt, std::nullopt},
        {"a list", "[1, 2]", std::nullopt, std::nullopt},
        {"key is not an object", "{" + Json(key64()).dump() + ": 3}", std::nullopt, std::nullopt},
        {"value present, non-text value absent", good.dump(), "RO zidad", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.content) write_text(file, *c.content);
        // The view is passed as its own argument, so the view prefix is cut off the key path.
        const std::string key = key64().substr(std::string("HKLM64\\").size());
        EXPECT_EQ(platform::registry_read_text(platform::RegistryView::HKLM64, key, "FriendlyName"), c.name64)
            << c.what;
        // "Number" holds 5, not text, so it reads as no value, while the text value beside it
        // still reads.
        EXPECT_EQ(platform::registry_read_text(platform::RegistryView::HKLM64, key, "Number"), c.number)
            << c.what;
    }
}

TEST(Registry, ViewsAreSeparateAndNamesIgnoreCase) {
    kt::TempDir dir;
    const fs::path file = dir.path() / "registry.json";
    ScopedEnv env("KRVN_REGISTRY", file.string());
    Json reg;
    reg["HKLM64\\SOFTWARE\\Vendor\\App"] = {{"Path", "64"}};
    reg["HKCU\\Software\\Vendor\\App"] = {{"pv", "126.0.0.0"}};
    write_text(file, reg.dump());
    using V = platform::RegistryView;
    EXPECT_EQ(platform::registry_read_text(V::HKLM64, "SOFTWARE\\Vendor\\App", "Path"), "64");
    // Both the key path and the value name match regardless of case.
    EXPECT_EQ(platform::registry_read_text(V::HKLM64, "software\\vendor\\app", "PATH"), "64");
    // The same key under HKLM32 reads nothing, because each view keeps its own entries.
    EXPECT_EQ(platform::registry_read_text(V::HKLM32, "SOFTWARE\\Vendor\\App", "Path"), std::nullopt);
    EXPECT_EQ(platform::registry_read_text(V::HKCU, "SOFTWARE\\Vendor\\App", "pv"), "126.0.0.0");
    // A parent key does not see the values of its child.
    EXPECT_EQ(platform::registry_read_text(V::HKLM64, "SOFTWARE\\Vendor", "Path"), std::nullopt);
}

TEST(RunElevated, ExitCodeArgumentsAndStartFailure) {
    FakePrograms programs;
    const fs::path log = programs.add_recording_regsvr32(7);
    const std::string params = "/s \"/opt/x y/UnityCaptureFilter64.dll\" \"/i:UnityCaptureName=RO zidad\"";
    // The script's 7 comes back as the exit code, and the whole params text, spaces and quotes
    // included, arrives as a single argument.
    EXPECT_EQ(vcam::_run_elevated(vcam::REGSVR32, params), platform::ElevatedResult(7));
    EXPECT_EQ(read_text(log), "argc=1\n" + params + "\n");

    // A program that cannot be started gives a text result instead of an exit code.
    EXPECT_EQ(vcam::_run_elevated("krvn-no-such-program", ""),
              platform::ElevatedResult(std::string("启动失败(2)")));

    programs.add("killed", "kill -TERM $$\n");
    // A child ended by a signal reports 128 plus the signal number, as shells do.
    EXPECT_EQ(vcam::_run_elevated("killed", ""), platform::ElevatedResult(128 + SIGTERM));
}

TEST(RunElevated, ProgramStillRunningAtTheLimitGives259AndIsLeftRunning) {
    FakePrograms programs;
    const fs::path pid_file = programs.dir() / "pid";
    // exec keeps the pid the script echoed, so the pid file names the sleeping process.
    programs.add("hangs", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    const auto t0 = std::chrono::steady_clock::now();
    // At the 300 ms limit the call returns 259 without waiting for the child or killing it.
    EXPECT_EQ(vcam::_run_elevated("hangs", "", std::chrono::milliseconds(300)),
              platform::ElevatedResult(259));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The pid file may be written after the call returns, so the test waits for it.
    ASSERT_TRUE(kt::wait_until([&] { return !read_text(pid_file).empty(); }));
    const pid_t pid = std::stoi(read_text(pid_file));
    EXPECT_EQ(::kill(pid, 0), 0) << "the registration must not be killed";
    ::kill(pid, SIGKILL);
}

TEST(Repair, StepsForMissingFilesExitCodesMissingProgramAndHangingProgram) {
    kt::FakeVideoRoot video;
    kt::TempDir driver;
    const fs::path dll64 = driver.path() / "UnityCaptureFilter64.dll",
                   dll32 = driver.path() / "UnityCaptureFilter32.dll";
    // Each registration waits at most 400 ms, which bounds the hanging case.
    const auto wait = std::chrono::milliseconds(400);

    {  // both files missing: no program is started, the diagnosis still runs
        FakePrograms programs;
        const fs::path log = programs.add_recording_regsvr32(0);
        Json r = vcam::_repair_in(driver.path(), "RO zidad", wait);
        EXPECT_EQ(keys(r), (std::vector<std::string>{"steps", "diag"}));
        EXPECT_EQ(r["steps"],
                  Json::array({"UnityCaptureFilter64.dll: 文件不存在（" + dll64.string() + "）",
                               "UnityCaptureFilter32.dll: 文件不存在（" + dll32.string() + "）"}));
        // No program ran, since the log was never created, yet the result still carries a
        // diagnosis.
        EXPECT_FALSE(fs::exists(log));
        EXPECT_EQ(r["diag"]["driver_dir"], driver.path().string());
        EXPECT_EQ(r["diag"]["ok"], false);
    }
    // From here on both files exist, so each block starts one registration per file.
    write_text(dll64, "MZ");
    write_text(dll32, "MZ");
    {  // both present: 64-bit first, the parameter text exactly, the program's code in the step
        FakePrograms programs;
        const fs::path log = programs.add_recording_regsvr32(3);
        Json r = vcam::_repair_in(driver.path(), "RO zidad", wait);
        EXPECT_EQ(r["steps"], Json::array({"UnityCaptureFilter64.dll: regsvr32 退出码 3",
                                           "UnityCaptureFilter32.dll: regsvr32 退出码 3"}));
        // The 64-bit file is registered first; each call gets /s, its quoted path and the quoted
        // name option, all as one argument.
        EXPECT_EQ(read_text(log), "argc=1\n/s \"" + dll64.string() +
                                      "\" \"/i:UnityCaptureName=RO zidad\"\nargc=1\n/s \"" + dll32.string() +
                                      "\" \"/i:UnityCaptureName=RO zidad\"\n");
    }
    {  // no regsvr32 anywhere on PATH
        // PATH holds only the driver folder, so regsvr32 cannot be found and both steps carry the
        // start-failure text.
        ScopedEnv path("PATH", driver.path().string());
        Json r = vcam::_repair_in(driver.path(), "RO zidad", wait);
        EXPECT_EQ(r["steps"], Json::array({"UnityCaptureFilter64.dll: regsvr32 退出码 启动失败(2)",
                                           "UnityCaptureFilter32.dll: regsvr32 退出码 启动失败(2)"}));
    }
    {  // a registration that hangs ends at the wait limit, and the second one still runs
        FakePrograms programs;
        const fs::path pids = programs.dir() / "pids";
        // Each hanging registration appends its pid so that both can be killed afterwards; both
        // steps show 259, so the first timeout did not prevent the second run.
        programs.add(vcam::REGSVR32, "echo $$ >> '" + pids.string() + "'\nexec sleep 60\n");
        Json r = vcam::_repair_in(driver.path(), "RO zidad", wait);
        EXPECT_EQ(r["steps"], Json::array({"UnityCaptureFilter64.dll: regsvr32 退出码 259",
                                           "UnityCaptureFilter32.dll: regsvr32 退出码 259"}));
        std::istringstream in(read_text(pids));
        for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
}

TEST(Diagnose, RecordForOurDeviceObsOnlyNoDeviceAndAFailedListing) {
    kt::TempDir reg_dir, driver;
    const fs::path reg_file = reg_dir.path() / "registry.json";
    ScopedEnv env("KRVN_REGISTRY", reg_file.string());
    Json reg;
    reg[key64()] = {{"FriendlyName", "RO zidad"}};
    // reg32 exists but is empty, and the diagnosis reports it as "" rather than null.
    reg[key32()] = {{"FriendlyName", ""}};
    write_text(reg_file, reg.dump());
    write_text(driver.path() / "UnityCaptureFilter32.dll", "MZ");
    // A folder at the 64-bit path makes dll64 false, so only a regular file counts as present.
    fs::create_directory(driver.path() / "UnityCaptureFilter64.dll");  // a folder is not the file

    struct Case {
        const char* what;
        std::function<void(kt::FakeVideoRoot&)> setup;
        Json listed, backend, device;
        bool ok;
    } cases[] = {
        {"our device",
         [](auto& v) {
             v.add_file(0, "Integrated Webcam");
             v.add_file(2, "RO zidad");
         },
         Json::array({"Integrated Webcam", "RO zidad"}), "unitycapture", "RO zidad", true},
        {"only OBS", [](auto& v) { v.add_file(1, "OBS Virtual Camera"); },
         Json::array({"OBS Virtual Camera"}), "obs", "OBS Virtual Camera", false},
        {"listed but no node", [](auto& v) { v.list(0, "RO zidad"); }, Json::array({"RO zidad"}), nullptr,
         nullptr, false},
        {"nothing", [](auto&) {}, Json::array(), nullptr, nullptr, false},
    };
    // In these cases ok follows whether our backend opened: a fallback device that opens still
    // gives false.
    for (const auto& c : cases) {
        kt::FakeVideoRoot video;
        c.setup(video);
        Json d = vcam::_diagnose_in(driver.path());
        Json expected;
        expected["reg64"] = "RO zidad";
        expected["reg32"] = "";
        expected["dll64"] = false;
        expected["dll32"] = true;
        expected["listed"] = c.listed;
        expected["backend"] = c.backend;
        expected["device"] = c.device;
        expected["driver_dir"] = driver.path().string();
        expected["ok"] = c.ok;
        EXPECT_EQ(d, expected) << c.what << ": " << d.dump();
        EXPECT_EQ(keys(d), keys(expected)) << c.what;
    }

    kt::FakeVideoRoot video;
    // Replacing the folder that video.sys() names with a file makes the listing fail. The
    // diagnosis then adds listed_error just before ok and reports an empty list.
    fs::remove_all(video.sys());
    write_text(video.sys(), "not a folder");
    Json d = vcam::_diagnose_in(driver.path());
    EXPECT_EQ(keys(d), (std::vector<std::string>{"reg64", "reg32", "dll64", "dll32", "listed", "backend",
                                                 "device", "driver_dir", "listed_error", "ok"}));
    EXPECT_EQ(d["listed"], Json::array());
    // The listing's own failure, as "kind: message".
    EXPECT_EQ(d["listed_error"], "system_error: " + video.sys().string() +
                                     ": Not a directory");
}

TEST(Probe, CachedPairSurvivesARemovedDeviceAndAFailedForcedProbe) {
    kt::FakeVideoRoot video;
    video.add_file(3, "RO zidad");
    // probe(true) searches right away and stores the backend and text it finds.
    auto first = vcam::probe(true);
    ASSERT_EQ(first.backend, "unitycapture");
    EXPECT_EQ(first.text, "RO zidad");

    video.unlist(3);
    fs::remove(video.node(3));
    // Without force, the stored pair comes back even though the device is gone.
    auto cached = vcam::probe();
    EXPECT_EQ(cached.backend, "unitycapture");
    EXPECT_EQ(cached.text, "RO zidad");

    // A forced probe that fails returns the no-driver result but keeps the stored pair.
    auto forced = vcam::probe(true);
    EXPECT_EQ(forced.backend, std::nullopt);
    EXPECT_EQ(forced.text, vcam::NO_DRIVER_MSG);
    EXPECT_EQ(vcam::probe().backend, "unitycapture");

    // A forced probe that finds another backend replaces the cached pair.
    video.add_file(5, "OBS Virtual Camera");
    EXPECT_EQ(vcam::probe(true).backend, "obs");
    auto now = vcam::probe();
    EXPECT_EQ(now.backend, "obs");
    EXPECT_EQ(now.text, "OBS Virtual Camera");
}

TEST(Probe, OpensTheDeviceWithoutWritingAFrame) {
    kt::FakeVideoRoot video;
    const fs::path node = video.add_file(0, "RO zidad");
    ASSERT_EQ(vcam::probe(true).backend, "unitycapture");
    // Probing opens the node, but the file stays empty.
    EXPECT_EQ(fs::file_size(node), 0u);
}

TEST(Reports, StartupLineAndRepairReport) {
    Json diag;
    diag["reg64"] = "RO zidad";
    diag["reg32"] = "";
    diag["dll64"] = true;
    diag["dll32"] = true;
    diag["listed"] = Json::array({"Integrated Webcam", "RO zidad"});
    diag["backend"] = "unitycapture";
    diag["device"] = "RO zidad";
    diag["driver_dir"] = "/opt/korvane/driver";
    diag["ok"] = true;
    // An empty reg32 prints the same word as a missing registration, and the list appears in
    // brackets with each name quoted.
    EXPECT_EQ(
        vcam::startup_summary(diag),
        "虚拟摄像头  : 64位=已注册 32位=未注册 列表=['Integrated Webcam', 'RO zidad'] 后端=unitycapture");
    Json record;
    record["steps"] = Json::array({"UnityCaptureFilter64.dll: regsvr32 退出码 0",
                                   "UnityCaptureFilter32.dll: regsvr32 退出码 UAC 被拒绝"});
    record["diag"] = diag;
    // The report is the steps one per line, then a blank line, then lines built from reg64, reg32,
    // listed and ok, with the list names joined by a separator.
    EXPECT_EQ(vcam::repair_report(record),
              "UnityCaptureFilter64.dll: regsvr32 退出码 0\n"
              "UnityCaptureFilter32.dll: regsvr32 退出码 UAC 被拒绝\n"
              "\n"
              "64 位驱动：RO zidad\n"
              "32 位驱动：未注册\n"
              "系统摄像头列表：Integrated Webcam、RO zidad\n"
              "程序能否打开自带驱动：可以");

    // With nulls and an empty list, the backend prints its placeholder word, the empty list gets
    // its own placeholder, and ok false picks the other answer.
    diag["reg64"] = nullptr;
    diag["listed"] = Json::array();
    diag["backend"] = nullptr;
    diag["device"] = nullptr;
    diag["ok"] = false;
    record["diag"] = diag;
    EXPECT_EQ(vcam::startup_summary(diag), "虚拟摄像头  : 64位=未注册 32位=未注册 列表=[] 后端=无");
    EXPECT_EQ(vcam::repair_report(record),
              "UnityCaptureFilter64.dll: regsvr32 退出码 0\n"
              "UnityCaptureFilter32.dll: regsvr32 退出码 UAC 被拒绝\n"
              "\n"
              "64 位驱动：未注册\n"
              "32 位驱动：未注册\n"
              "系统摄像头列表：（空）\n"
              "程序能否打开自带驱动：不行");
}

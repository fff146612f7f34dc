/*
 * Checks and repairs the virtual camera driver. probe opens each backend in turn and caches the
 * first success under a mutex. diagnose gathers the registry names, the presence of the filter
 * DLLs, the system's camera list and a forced probe into one JSON object. repair registers both
 * DLLs through an elevated regsvr32 and then diagnoses again. The remaining functions format those
 * objects as a startup log line or as the report shown in a dialog.
 */
#include "desktop/vcam/diagnose.h"

#include <mutex>
#include <system_error>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "desktop/vcam/naming.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/vcam_library.h"
#include "platform/video_devices.h"

namespace krvn::vcam {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// probe returns this as its text when the camera library cannot be loaded.
const std::string NO_LIBRARY_MSG = "程序缺少虚拟摄像头组件，请重新安装本软件。";

namespace {

// The order decides which backend probe reports when both work.
constexpr const char* BACKENDS[] = {"unitycapture", "obs"};
constexpr int PROBE_WIDTH = 640, PROBE_HEIGHT = 360, PROBE_FPS = 20;

// The last successful probe. Read and written as one pair; probes themselves run unserialised.
struct ProbeCache {
    std::mutex lock;
    std::string backend, device;
} probe_cache;

// Built with append: GCC 12 warns falsely (-Warray-bounds) on chains of string operator+.
std::string filter_key(const char* clsid) {
    std::string key = "SOFTWARE\\Classes\\CLSID\\";
    key += CATEGORY_GUID;
    key += "\\Instance\\";
    key += clsid;
    return key;
}

// An absent value becomes JSON null rather than an empty string. registered() treats both as not
// registered.
Json registered_name(platform::RegistryView view, const char* clsid) {
    auto name = platform::registry_read_text(view, filter_key(clsid), "FriendlyName");
    return name ? Json(*name) : Json(nullptr);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool registered(const Json& reg) { return reg.is_string() && !reg.get_ref<const std::string&>().empty(); }

// ElevatedResult holds either regsvr32's exit code or a text describing why it could not run.
std::string result_text(const platform::ElevatedResult& r) {
    if (const int* code = std::get_if<int>(&r)) return std::to_string(*code);
    return std::get<std::string>(r);
}

}  // namespace

// A cached pair is returned without opening any device. A fresh probe closes the device once it
// has been named, so probing leaves nothing open.
ProbeResult probe(bool force) {
    if (!force) {
        std::lock_guard g(probe_cache.lock);
        if (!probe_cache.backend.empty()) return {probe_cache.backend, probe_cache.device};
    }
    if (!platform::vcam_library_available()) return {std::nullopt, NO_LIBRARY_MSG};
    for (const char* backend : BACKENDS) {
        auto opened = platform::vcam_open(backend, PROBE_WIDTH, PROBE_HEIGHT, PROBE_FPS);
        if (!opened.device) continue;
        std::string name = friendly_device_name(backend, opened.device->device_name());
        {
            std::lock_guard g(probe_cache.lock);
            probe_cache.backend = backend;
            probe_cache.device = name;
        }
        opened.device->close();
        return {std::string(backend), name};
    }
    return {std::nullopt, NO_DRIVER_MSG};
}

fs::path driver_dir() {
    // A packaged build looks in "driver" beside the executable; otherwise the vendored
    // UnityCapture install folder in the source tree is used.
    if (platform::is_packaged_build()) return platform::executable_path().parent_path() / "driver";
    return fs::path(KRVN_SOURCE_DIR) / "vendor" / "UnityCapture-master" / "Install";
}

Json diagnose() { return _diagnose_in(driver_dir()); }

Json _diagnose_in(const fs::path& dir) {
    // Every key is set up front, so the object has the same shape whether or not the listing or
    // the probe succeed. listed_error is added only on failure.
    Json d;
    d["reg64"] = registered_name(platform::RegistryView::HKLM64, FILTER_CLSID);
    d["reg32"] = registered_name(platform::RegistryView::HKLM32, FILTER_CLSID_32);
    d["dll64"] = is_file(dir / FILTER_DLL_64);
    d["dll32"] = is_file(dir / FILTER_DLL_32);
    d["listed"] = Json::array();
    d["backend"] = nullptr;
    d["device"] = nullptr;
    d["driver_dir"] = dir.string();
    // Read from the enumeration itself rather than list_cameras, which turns a failed listing into
    // an empty one: the diagnosis must tell "no cameras" from "could not ask".
    std::error_code listing;
    if (auto names = platform::video_device_names(&listing)) {
        for (auto& name : *names) d["listed"].push_back(name);
    } else {
        const auto dir = platform::sysfs_root() / "class" / "video4linux";
        d["listed_error"] = failure_text(std::system_error(listing, dir.string()));
    }
    // Forced, so the result reflects the driver as it is now rather than an earlier probe.
    ProbeResult p = probe(true);
    if (p.backend) {
        d["backend"] = *p.backend;
        d["device"] = p.text;
    }
    // False both when no backend opened and when only obs did.
    d["ok"] = p.backend == "unitycapture";
    return d;
}

platform::ElevatedResult _run_elevated(const std::string& program, const std::string& parameters,
                                       std::chrono::milliseconds wait) {
    return platform::run_elevated(program, parameters, wait);
}

Json repair(const std::string& device_name) { return _repair_in(driver_dir(), device_name, ELEVATED_WAIT); }

// A missing DLL is recorded as a step rather than thrown, so the other DLL is still tried. Example
// parameters: /s "<dir>\<dll>" "/i:UnityCaptureName=<name>".
Json _repair_in(const fs::path& dir, const std::string& device_name, std::chrono::milliseconds wait) {
    Json steps = Json::array();
    for (const char* file : {FILTER_DLL_64, FILTER_DLL_32}) {
        const std::string path = (dir / file).string();
        std::string step = file;
        if (!is_file(path)) {
            step += ": 文件不存在（";
            step += path;
            step += "）";
        } else {
            // Silent registration, and the friendly name handed to the filter's install entry.
            std::string params = "/s \"";
            params += path;
            params += "\" \"/i:UnityCaptureName=";
            params += device_name;
            params += '"';
            step += ": regsvr32 退出码 ";
            step += result_text(_run_elevated(REGSVR32, params, wait));
        }
        steps.push_back(std::move(step));
    }
    Json record;
    record["steps"] = std::move(steps);
    // Diagnosing the same folder shows whether the registration took effect.
    record["diag"] = _diagnose_in(dir);
    return record;
}

// Produces one line showing registration for each bitness, the listed names quoted and
// comma-separated, and the backend or a placeholder when it is null.
std::string startup_summary(const Json& diag) {
    std::string line = "虚拟摄像头  : 64位=";
    line += registered(diag["reg64"]) ? "已注册" : "未注册";
    line += " 32位=";
    line += registered(diag["reg32"]) ? "已注册" : "未注册";
    line += " 列表=[";
    bool first = true;
    for (const auto& name : diag["listed"]) {
        if (!first) line += ", ";
        first = false;
        line += '\'';
        line += name.get_ref<const std::string&>();
        line += '\'';
    }
    line += "] 后端=";
    const Json& backend = diag["backend"];
    line += backend.is_string() ? backend.get_ref<const std::string&>() : std::string("无");
    return line;
}

void log_startup_diagnosis() {
    try {
        log_line(startup_summary(diagnose()));
    } catch (const std::exception& e) {
        log("虚拟摄像头诊断失败:", failure_text(e));
    }
}

std::string repair_report(const Json& record) {
    const Json& diag = record["diag"];
    // A registered driver is shown by its friendly name from the registry.
    auto driver = [&](const char* key) {
        return registered(diag[key]) ? diag[key].get<std::string>() : std::string("未注册");
    };
    std::string listed;
    for (const auto& name : diag["listed"]) {
        if (!listed.empty()) listed += "、";
        listed += name.get_ref<const std::string&>();
    }
    std::string report;
    for (const auto& step : record["steps"]) {
        report += step.get_ref<const std::string&>();
        report += '\n';
    }
    report += "\n64 位驱动：";
    report += driver("reg64");
    report += "\n32 位驱动：";
    report += driver("reg32");
    report += "\n系统摄像头列表：";
    report += listed.empty() ? std::string("（空）") : listed;
    report += "\n程序能否打开自带驱动：";
    // The ok flag from the post-repair diagnosis decides the last line; it also chooses the
    // dialog's icon in repair_only_mode.
    report += diag["ok"].get<bool>() ? "可以" : "不行";
    return report;
}

int repair_only_mode() {
    const std::string title = "Korvane · 虚拟摄像头修复";
    try {
        const Json record = repair(OUR_CAM_NAME);
        const std::string report = repair_report(record);
        log_line(report);
        platform::message_box(
            title, report,
            record["diag"]["ok"].get<bool>() ? platform::MB_ICONINFORMATION : platform::MB_ICONWARNING);
    } catch (const std::exception& e) {
        // The Start-menu entry must end quietly whatever happened; the user still learns why.
        const std::string text = "修复过程出错：" + failure_text(e);
        log("虚拟摄像头修复失败:", failure_text(e));
        platform::message_box(title, text, platform::MB_ICONWARNING);
    }
    // The exit code is 0 whether or not the repair succeeded.
    return 0;
}

}  // namespace krvn::vcam

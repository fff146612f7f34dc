#pragma once
// Which virtual camera backend works here and what its device is called (probe), a layer-by-layer
// account of a missing virtual camera (diagnose), and registering our own filter again with
// administrator rights (repair). A broken registration of our filter stays hidden while the OBS
// fallback works, so the diagnosis shows every layer on its own: registry, filter files, the
// system's camera list, and whether our own device opens.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/elevated.h"

namespace krvn::vcam {

inline constexpr const char* CATEGORY_GUID = "{860BB310-5D01-11D0-BD3B-00A0C911CE86}";
inline constexpr const char* FILTER_CLSID = "{5C2CD55C-92AD-4999-8666-912BD3E70010}";
inline constexpr const char* FILTER_CLSID_32 = "{5C2CD55C-92AD-4999-8666-912BD3E70020}";
inline constexpr const char* FILTER_DLL_64 = "UnityCaptureFilter64.dll";
inline constexpr const char* FILTER_DLL_32 = "UnityCaptureFilter32.dll";
inline constexpr const char* REGSVR32 = "regsvr32.exe";
inline constexpr std::chrono::milliseconds ELEVATED_WAIT{120'000};

// The probe's text when this build carries no virtual camera library.
extern const std::string NO_LIBRARY_MSG;

struct ProbeResult {
    std::optional<std::string> backend;  // "unitycapture" or "obs"; nothing when none opened
    std::string text;                    // the device's friendly name, or why nothing opened
};

// Opens (and closes) the device of the first backend that works. Only successes are cached, and
// an unforced probe answers from the cache without touching a device. Never call it while the
// VirtualCam holds the device open: it would find the device busy and name another one.
ProbeResult probe(bool force = false);

// The folder that holds the filter libraries: "driver" beside the installed executable, or the
// vendored filter's Install folder in the source tree for a development run.
std::filesystem::path driver_dir();

// The diagnosis record: reg64, reg32, dll64, dll32, listed, backend, device, driver_dir,
// listed_error (only when listing failed), ok. Blocking: it opens the device once.
nlohmann::ordered_json diagnose();
nlohmann::ordered_json _diagnose_in(const std::filesystem::path& dir);

// The repair record: steps (one per filter library, 64-bit first) and a fresh diagnosis.
// Blocking: waits for each registration up to `wait` (120 s).
nlohmann::ordered_json repair(const std::string& device_name = "RO zidad");
nlohmann::ordered_json _repair_in(const std::filesystem::path& dir, const std::string& device_name,
                                  std::chrono::milliseconds wait);

// The program's exit code, or a text when it did not start.
platform::ElevatedResult _run_elevated(const std::string& program, const std::string& parameters,
                                       std::chrono::milliseconds wait = ELEVATED_WAIT);

// The one line start-up writes after its diagnosis.
std::string startup_summary(const nlohmann::ordered_json& diag);
// Start-up's diagnosis: runs diagnose and logs the summary line, or the failure; never throws.
void log_startup_diagnosis();

// The report of the repair-only mode for a repair record.
std::string repair_report(const nlohmann::ordered_json& record);
// The repair-only mode (--repair-vcam): repairs, logs and shows the report. Always returns 0.
int repair_only_mode();

}  // namespace krvn::vcam

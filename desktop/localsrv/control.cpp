// The local control API: the page drives the desktop-only features through these endpoints.
#include <stdexcept>

#include "desktop/app/backend.h"
#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "desktop/bridge/frame_bridge.h"
#include "desktop/localsrv/local_server.h"
#include "desktop/vcam/diagnose.h"
#include "desktop/vcam/virtual_cam.h"
#include "desktop/version.h"
#include "platform/open_folder.h"

namespace krvn::localsrv {

namespace {

constexpr const char* BUSY_CHECK = "正在输出中，请先点「停止」再检测";
constexpr const char* BUSY_REPAIR = "正在输出中，请先点「停止」再修复";
constexpr const char* DUMP_NOT_OPEN = "虚拟摄像头还没在输出画面——先点「开始」让换脸结果出来，再保存样张。";
constexpr const char* DUMP_BUSY = "上一次样张还在采集中，请稍等几秒。";
constexpr int DUMP_COUNT = 30, DUMP_EVERY = 3, DUMP_SECS = 3;

bool has_text(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The settings as the page may see them: the login token never leaves the program.
Json masked(const config::Settings& cfg) {
    Json copy = cfg;
    copy["auth_token"] = has_text(cfg, "auth_token") ? "***" : "";
    return copy;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Why `next` would stop the program at its next start, or "" when it loads. These are the values
// the settings loader and Backend refuse; anything else of any type loads.
std::string start_breaker(const config::Settings& next) {
    const auto server = next.find("server");
    if (server == next.end() || !server->is_string()) return "server 必须是文本";
    const auto version = next.find("config_version");
    if (version != next.end() && !version->is_number()) return "config_version 必须是数字";
    // Below the current layout the next start migrates, and the migration reads public_url as text.
    const auto public_url = next.find("public_url");
    const bool migrates = version == next.end() || version->get<double>() < config::CONFIG_VERSION;
    if (migrates && public_url != next.end() && !public_url->is_string()) return "public_url 必须是文本";
    try {
        app::read_vcam_fps(next);
    } catch (const std::exception&) {
        return "vcam_fps 必须是整数";
    }
    return "";
}

Response refusal(http::status status, const std::string& text) {
    Json body;
    body["error"] = text;
    return json_reply(body, status);
}

Response ok_only() {
    Json body;
    body["ok"] = true;
    return json_reply(body);
}

std::string one_line(const Json& record) {
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Response> LocalServer::h_state(Request&) {
    vcam::VirtualCam& cam = ctx.vcam;
    Json device;
    const bool opened = cam.opened();
    if (opened) {
        // The probe would find our own device busy and name another one.
        auto backend = cam.backend();
        auto name = cam.device();
        device["backend"] = backend ? Json(*backend) : Json(nullptr);
        device["device"] = name ? Json(*name) : Json(nullptr);
        device["message"] = nullptr;
    } else {
        vcam::ProbeResult p = vcam::probe(false);
        device["backend"] = p.backend ? Json(*p.backend) : Json(nullptr);
        device["device"] = p.backend ? Json(p.text) : Json(nullptr);
        device["message"] = p.backend ? Json(nullptr) : Json(p.text);
    }
    device["opened"] = opened;
    device["frames"] = cam.frames();
    device["size"] = Json::array({cam.width(), cam.height()});

    Json auth;
    auth["logged_in"] = has_text(cfg, "auth_token");
    auth["username"] = auth_user ? Json(*auth_user) : Json(nullptr);

    Json reply;
    reply["version"] = VERSION;
    reply["config"] = masked(cfg);
    reply["mode"] = mode;
    reply["auth"] = std::move(auth);
    reply["vcam"] = std::move(device);
    reply["bridge"] = ctx.bridge.status();
    reply["probe_error"] = probe_error;
    reply["update"] = update;
    reply["update_result"] = update_result;
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_config(Request& req) {
    const std::string& text = co_await req.body();
    const Json body = Json::parse(text);  // not JSON: the unhandled-fault reply, nothing changed
    if (!body.is_object()) throw std::invalid_argument("settings body is not a JSON object");

    config::Settings next = cfg;
    for (const auto& [key, value] : body.items())
        if (config::DEFAULTS().contains(key)) next[key] = value;
    if (body.contains("server") && next["server"].is_string())
        next["server"] = config::strip_trailing_slashes(next["server"].get<std::string>());
    if (body.contains("vcam_res")) next["vcam_res"] = text_form(body["vcam_res"]) == "1080" ? "1080" : "720";

    // A value the next start cannot load would lock the user out of the program until the file is
    // mended by hand, so it never reaches config.json.
    if (std::string why = start_breaker(next); !why.empty())
        co_return refusal(http::status::bad_request, why);

    cfg = std::move(next);
    if (body.contains("vcam_res") && !ctx.vcam.opened()) {
        auto [w, h] = config::vcam_size(cfg);
        ctx.vcam.set_size(w, h);
    }
    config::save(cfg);
    Json reply;
    reply["ok"] = true;
    reply["config"] = masked(cfg);
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_vcam_open(Request&) {
    vcam::VirtualCam& cam = ctx.vcam;
    std::string name;
    try {
        auto [w, h] = config::vcam_size(cfg);
        cam.set_size(w, h);
        name = co_await run_blocking([&cam] { return cam.open(); });
    } catch (const std::exception& e) {
        co_return failed(e.what());
    }
    ctx.bridge.set_error("");
    const std::string backend = cam.backend().value_or("");
    log("虚拟摄像头已打开:", name, backend, cam.width(), cam.height());
    Json reply;
    reply["ok"] = true;
    reply["device"] = name;
    reply["backend"] = backend;
    reply["size"] = Json::array({cam.width(), cam.height()});
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_vcam_close(Request&) {
    ctx.vcam.close();
    co_return ok_only();
}

asio::awaitable<Response> LocalServer::h_vcam_check(Request&) {
    // The diagnosis opens the device itself, which cannot succeed while we hold it.
    if (ctx.vcam.opened()) co_return refusal(http::status::bad_request, BUSY_CHECK);
    Json record = co_await run_blocking([] { return vcam::diagnose(); });
    log("虚拟摄像头诊断:", one_line(record));
    co_return json_reply(record);
}

asio::awaitable<Response> LocalServer::h_vcam_repair(Request&) {
    if (ctx.vcam.opened()) co_return refusal(http::status::bad_request, BUSY_REPAIR);
    Json record = co_await run_blocking([] { return vcam::repair(); });
    log("虚拟摄像头修复:", one_line(record));
    co_return json_reply(record);
}

asio::awaitable<Response> LocalServer::h_bridge_status(Request&) {
    Json reply = ctx.bridge.status();
    reply["vcam_frames"] = ctx.vcam.frames();
    reply["vcam_opened"] = ctx.vcam.opened();
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_vcam_dump(Request&) {
    if (!ctx.vcam.opened()) co_return failed(DUMP_NOT_OPEN);
    std::filesystem::path dir;
    try {
        dir = config::vcam_dump_dir();
    } catch (const std::exception& e) {
        co_return failed(failure_text(e));
    }
    if (!ctx.vcam.dump_start(dir, DUMP_COUNT, DUMP_EVERY)) co_return failed(DUMP_BUSY);
    Json reply;
    reply["ok"] = true;
    reply["dir"] = dir.string();
    reply["secs"] = DUMP_SECS;
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_vcam_dump_status(Request&) {
    co_return json_reply(ctx.vcam.dump_status());
}

asio::awaitable<Response> LocalServer::h_vcam_dump_open(Request&) {
    // On the worker pool: creating the folder touches the disk, and the launch watches the file
    // manager for a moment.
    auto open = []() -> std::optional<std::string> {
        try {
            return platform::open_folder(config::vcam_dump_root());
        } catch (const std::exception& e) {
            return failure_text(e);
        }
    };
    std::optional<std::string> error = co_await run_blocking(open);
    if (error) co_return failed(*error);
    co_return ok_only();
}

}  // namespace krvn::localsrv

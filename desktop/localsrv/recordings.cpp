// The recording sink: the page sends its encoded recording piece by piece; each piece is appended
// to a temporary file on the worker pool, and stop gives the file its final name.
#include <cstdio>
#include <functional>
#include <string>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "desktop/config/settings.h"
#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/recording_files.h"
#include "platform/open_folder.h"

namespace krvn::localsrv {

namespace {

constexpr const char* NO_SESSION_FOR_PIECE = "录像会话不存在（可能程序重启过）";
constexpr const char* NO_SESSION = "录像会话不存在";

// Replies are built in plain functions: GCC 12 miscompiles braced string literals inside
// co_await expressions.
Response started(const std::string& id) {
    Json body;
    body["ok"] = true;
    body["id"] = id;
    return json_reply(body);
}

Response piece_written(std::size_t bytes) {
    Json body;
    body["ok"] = true;
    body["bytes"] = bytes;
    return json_reply(body);
}

Response saved(const SavedRecording& rec) {
    Json body;
    body["ok"] = true;
    body["path"] = rec.path.string();
    body["name"] = rec.path.filename().string();
    body["size"] = rec.size;
    return json_reply(body);
}

Response folder_opened(const std::filesystem::path& dir) {
    Json body;
    body["ok"] = true;
    body["dir"] = dir.string();
    return json_reply(body);
}

// The request's JSON object; an empty object when the body is empty or not JSON at all. JSON
// that is not an object is a broken request and ends in status 500.
Json json_object(const std::string& text) {
    Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return Json::object();
    if (!body.is_object()) throw std::invalid_argument("request body is not a JSON object");
    return body;
}

// A member as text: strings as they are, null or absent as "", anything else in its JSON form.
std::string text_member(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

struct Created {
    std::shared_ptr<RecordingFile> file;
    std::filesystem::path tmp;
    std::string error;
};

}  // namespace

asio::awaitable<Response> LocalServer::h_recording_start(Request& req) {
    Json body = json_object(co_await req.body());
    std::string ext = recording_ext(text_member(body, "ext"));
    std::string id = new_recording_id();
    while (recordings.contains(id)) id = new_recording_id();

    // A folder that cannot be created is not caught here: the request ends with status 500.
    auto create = [&id, &ext] {
        Created out;
        out.tmp = config::recordings_dir() / (std::string(TMP_PREFIX) + id + "." + ext);
        try {
            out.file = RecordingFile::create(out.tmp);
        } catch (const std::exception& e) {
            out.error = "无法创建录像文件：" + failure_text(e);
        }
        return out;
    };
    Created made = co_await run_blocking(create);
    if (!made.file) co_return failed(made.error);
    recordings[id] = OpenRecording{made.file, made.tmp, ext};
    co_return started(id);
}

asio::awaitable<Response> LocalServer::h_recording_chunk(Request& req) {
    std::string id = query_param(req.query, "id").value_or("");
    auto it = recordings.find(id);
    if (it == recordings.end()) co_return failed(NO_SESSION_FOR_PIECE, http::status::bad_request);
    // Held on to: a stop may take the entry out of the table while this piece is still arriving.
    std::shared_ptr<RecordingFile> file = it->second.fh;

    std::string& piece = co_await req.body();
    const std::size_t bytes = piece.size();
    if (bytes == 0) co_return piece_written(0);
    auto write = [&file, &piece] {
        try {
            file->append(piece);
            return std::string();
        } catch (const std::exception& e) {
            return "写入失败：" + failure_text(e);
        }
    };
    std::string error = co_await run_blocking(write);
    if (!error.empty()) co_return failed(error, http::status::internal_server_error);
    co_return piece_written(bytes);
}

asio::awaitable<Response> LocalServer::h_recording_stop(Request& req) {
    Json body = json_object(co_await req.body());
    auto node = recordings.extract(text_member(body, "id"));
    if (!node) co_return failed(NO_SESSION);
    // Out of the table before anything can fail: every outcome of a stop ends the recording.
    OpenRecording rec = std::move(node.mapped());

    auto save = [&rec] { return save_recording(*rec.fh, rec.tmp, rec.ext, config::recordings_dir()); };
    SavedRecording out = co_await run_blocking(save);
    if (!out.error.empty()) co_return failed(out.error);
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(out.size) / 1'000'000.0);
    log_line("[录像] 已保存 " + out.path.string() + "（" + megabytes + " MB）");
    co_return saved(out);
}

asio::awaitable<Response> LocalServer::h_open_recordings(Request&) {
    struct Opened {
        std::filesystem::path dir;
        std::optional<std::string> error;
    };
    auto open = [] {
        Opened out;
        out.dir = config::recordings_dir();
        out.error = platform::open_folder(out.dir);
        return out;
    };
    Opened opened = co_await run_blocking(open);
    if (opened.error) co_return failed(*opened.error);
    co_return folder_opened(opened.dir);
}

void LocalServer::_cleanup_stale_recordings() {
    try {
        remove_stale_temp_files(config::recordings_dir(), std::chrono::system_clock::now());
    } catch (const std::exception&) {
        // Leftovers only cost disk space; start-up goes on and a later start tries again.
    }
}

}  // namespace krvn::localsrv

// The reverse proxy: every path without a route of its own is fetched from the remote service
// with the account token added, so the service's page, its API and the local API share one
// origin and the token never reaches the page. HTML pages get the desktop markers injected.
#include <boost/algorithm/string/predicate.hpp>

#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/machine_info.h"
#include "desktop/localsrv/upstream.h"
#include "desktop/version.h"

namespace krvn::embedded {
extern const std::string_view fallback_html;
}

namespace krvn::localsrv {

namespace {

constexpr std::chrono::seconds PROXY_TIMEOUT{20};
constexpr std::chrono::seconds PROXY_UPLOAD_TIMEOUT{600};
constexpr const char* UPLOAD_PATHS[] = {"upload_background", "upload_persona", "add_dfm", "recording/chunk"};
constexpr std::size_t UPLOAD_SIZE = 2 * 1024 * 1024;

// Expect is held back too: the client sends the body at once, and an upstream "100 Continue"
// would otherwise be taken for the final reply.
constexpr const char* REQUEST_HEADERS_DROPPED[] = {"host", "connection", "accept-encoding", "expect"};
constexpr const char* REPLY_HEADERS_DROPPED[] = {
    "content-encoding", "content-length", "transfer-encoding", "connection",
    "cache-control",    "etag",           "last-modified",     "expires"};
constexpr const char* FALLBACK_PATHS[] = {"/", "/app", "/index.html"};

template <std::size_t N>
bool listed(const char* const (&names)[N], std::string_view name) {
    for (const char* n : names)
        if (boost::iequals(name, n)) return true;
    return false;
}

// JSON with a blank after every ":" and ",", non-ASCII escaped: the form the node agent's
// page code was written against.
std::string spaced_json(const Json& v) {
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            out += (first ? "" : ", ") + Json(k).dump(-1, ' ', true) + ": " + spaced_json(item);
            first = false;
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + spaced_json(v[i]);
        return out + "]";
    }
    return v.dump(-1, ' ', true);
}

bool is_upload(std::string_view path, std::size_t body_size) {
    for (const char* p : UPLOAD_PATHS)
        if (path.find(p) != std::string_view::npos) return true;
    return body_size > UPLOAD_SIZE;
}

// The second segment of a "/n/<sid>/..." path.
std::string session_of(std::string_view path) {
    std::string_view rest = path.substr(3);
    return std::string(rest.substr(0, rest.find('/')));
}

Response error_reply(http::status status, const char* text) {
    Json body;
    body["error"] = text;
    return json_reply(body, status);
}

Response failure_reply(const std::string& path, const std::string& text) {
    for (const char* p : FALLBACK_PATHS)
        if (path == p) return html_reply(std::string(embedded::fallback_html));
    Json body;
    body["error"] = text;
    return json_reply(body, http::status::bad_gateway);
}

Response passed_back(UpstreamReply&& up) {
    Response res;
    res.result(up.status);
    res.version(11);
    for (const auto& f : up.headers)
        if (!listed(REPLY_HEADERS_DROPPED, f.name_string())) res.set(f.name_string(), f.value());
    std::string type(up.headers[http::field::content_type]);
    if (type.empty()) type = "application/octet-stream";
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store, max-age=0");
    res.set(http::field::pragma, "no-cache");
    res.body() = std::move(up.body);
    if (type.find("text/html") != std::string::npos) {
        auto at = res.body().find("</head>");
        if (at != std::string::npos) res.body().insert(at, INJECT());
    }
    res.prepare_payload();
    return res;
}

}  // namespace

const std::string& INJECT() {
    static const std::string snippet = [] {
        Json info;
        info["fingerprint"] = machine_fingerprint();
        info["lan_ips"] = lan_ips();
        return std::string("<script>window.__DESKTOP__=1;window.__DESKTOP_VERSION__=\"") + VERSION +
               "\";window.__DESKTOP_INFO__=" + spaced_json(info) + ";</script>";
    }();
    return snippet;
}

asio::awaitable<Response> LocalServer::h_app(Request& req) {
    co_return co_await proxy(req, std::string(mode == "portal" ? "/app" : "/"));
}

asio::awaitable<Response> LocalServer::h_proxy(Request& req) { co_return co_await proxy(req, std::nullopt); }

asio::awaitable<Response> LocalServer::proxy(Request& req, std::optional<std::string> forced_path) {
    const std::string path = forced_path ? *forced_path : percent_decode(req.path);
    for (std::string_view prefix : LOCAL_PREFIXES)
        if (path.starts_with(prefix)) co_return error_reply(http::status::not_found, "not found");
    // The target is appended to the service address; one that is not a path (an absolute or
    // "@host" form) could move the request, and the token with it, to another host.
    std::string_view target = req.header.target();
    if (!forced_path && !target.starts_with("/")) co_return error_reply(http::status::bad_request, "bad request target");

    UpstreamRequest up;
    up.method = std::string(req.header.method_string());
    up.url = (cfg.contains("server") && cfg["server"].is_string() ? cfg["server"].get<std::string>() : std::string()) +
             (forced_path ? *forced_path : std::string(target));
    for (const auto& f : req.header)
        if (!listed(REQUEST_HEADERS_DROPPED, f.name_string())) up.headers.set(f.name_string(), f.value());
    up.headers.set(http::field::user_agent, UA);
    // The page's own choice is dropped: the reply is decoded here, so only what we can decode.
    up.headers.set(http::field::accept_encoding, "gzip, deflate");
    for (const auto& f : _auth_headers()) up.headers.set(f.name_string(), f.value());

    if (path.starts_with("/n/")) last_sid = session_of(path);

    auto method = req.header.method();
    if (method == http::verb::post || method == http::verb::put || method == http::verb::patch) {
        std::string& body = co_await req.body();
        up.body = std::move(body);
    }
    up.timeout = is_upload(path, up.body ? up.body->size() : 0) ? PROXY_UPLOAD_TIMEOUT : PROXY_TIMEOUT;
    up.max_redirects = 0;

    auto res = co_await upstream_request(std::move(up));
    if (!res) {
        probe_error = res.failure.text();
        co_return failure_reply(path, probe_error);
    }
    probe_error.clear();
    co_return passed_back(std::move(*res.reply));
}

}  // namespace krvn::localsrv

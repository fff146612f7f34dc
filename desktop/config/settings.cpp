#include "desktop/config/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "deployment.h"

namespace krvn::config {
namespace fs = std::filesystem;

namespace {

// Keys of older layouts that no current code reads; the migration drops them so they do not
// linger in the file forever.
constexpr const char* RETIRED_KEYS[] = {"cam_index",   "width",     "height",  "fps",     "preview_width",
                                        "preview_fps", "preview_q", "up_kbps", "quality", "fallback_video"};

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("no home folder: neither APPDATA nor HOME is set");
}

fs::path ensure_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
}

// How a value reads as text: a string is itself, anything else is its JSON form, so a number
// 1080 written by an old release still means "1080".
std::string text_form(const Settings& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool is_retired(const std::string& address) {
    const std::string bare = strip_trailing_slashes(address);
    for (const auto& legacy : LEGACY_SERVERS())
        if (bare == legacy) return true;
    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The JSON parser only
// checks bytes inside strings, and a file that is not UTF-8 must count as unparsable as a whole.
bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        int extra;
        unsigned cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

enum class ReadResult { ok, missing, unusable };

// Reads and parses config.json. Only this step is forgiving: whatever goes wrong here leaves the
// caller with the defaults and the file as it is.
ReadResult read_file(const fs::path& path, Settings& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::unusable;
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::unusable;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Editors that add a byte-order mark produce a file this program does not write; treat it
    // as foreign rather than silently accept it (the JSON parser would skip the mark).
    if (bytes.starts_with("\xEF\xBB\xBF")) return ReadResult::unusable;
    if (!valid_utf8(bytes)) return ReadResult::unusable;
    out = Settings::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded()) return ReadResult::unusable;
    return ReadResult::ok;
}

void write_all(int fd, const std::string& data, const fs::path& path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write " + path.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

const Settings& DEFAULTS() {
    static const Settings defaults = [] {
        Settings d = Settings::object();
        d["server"] = deployment::DEFAULT_SERVER;
        d["token"] = deployment::DEFAULT_TOKEN;
        d["auth_token"] = "";
        d["public_url"] = deployment::DEFAULT_SERVER;
        d["vcam_res"] = "720";
        d["vcam_fps"] = 30;
        d["auto_start"] = false;
        d["config_version"] = CONFIG_VERSION;
        return d;
    }();
    return defaults;
}

const std::string (&LEGACY_SERVERS())[3] {
    static const std::string legacy[3] = {deployment::LEGACY_SERVERS[0], deployment::LEGACY_SERVERS[1],
                                          deployment::LEGACY_SERVERS[2]};
    return legacy;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

fs::path config_dir() {
    const char* appdata = std::getenv("APPDATA");
    const fs::path base = (appdata && *appdata) ? fs::path(appdata) : home_dir();
    return ensure_dir(base / APP_NAME);
}

fs::path config_path() { return config_dir() / "config.json"; }

Settings& save(Settings& cfg) {
    const fs::path path = config_path();
    fs::path tmp = path;
    tmp += ".tmp";

    std::string text = cfg.dump(2, ' ', /*ensure_ascii=*/false, Settings::error_handler_t::strict);
    // dump() escapes control characters inside strings, so every '\n' here is a line break.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
    try {
        write_all(fd, crlf, tmp);
        // The data must be on disk before the rename publishes it, or a crash could leave an
        // empty config.json behind the new name.
        if (::fsync(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "fsync " + tmp.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + tmp.string());
    fs::rename(tmp, path);
    return cfg;
}

Settings load() {
    Settings cfg = DEFAULTS();
    Settings file;
    switch (read_file(config_path(), file)) {
        case ReadResult::missing:
            save(cfg);
            return cfg;
        case ReadResult::unusable:
            return cfg;
        case ReadResult::ok:
            break;
    }

    // These shapes are not damage but a file this program cannot make sense of; refusing to
    // start keeps the user's file intact instead of replacing it with defaults.
    if (!file.is_object()) throw std::runtime_error("config.json: the top-level value is not a JSON object");
    if (file.contains("config_version") && !file["config_version"].is_number())
        throw std::runtime_error("config.json: config_version is not a number");

    for (auto& [key, value] : file.items()) cfg[key] = value;
    if (!cfg["server"].is_string()) throw std::runtime_error("config.json: server is not text");

    const Settings& version = file.contains("config_version") ? file["config_version"] : Settings(1);
    if (version.get<double>() < CONFIG_VERSION) {
        const auto own_public = file.find("public_url");
        if (own_public != file.end() && !own_public->is_string())
            throw std::runtime_error("config.json: public_url is not text");

        if (is_retired(cfg["server"].get<std::string>())) cfg["server"] = DEFAULTS()["server"];

        const bool keep_public = own_public != file.end() && !own_public->get<std::string>().empty() &&
                                 !is_retired(own_public->get<std::string>());
        if (!keep_public) cfg["public_url"] = DEFAULTS()["public_url"];

        for (const char* key : RETIRED_KEYS) cfg.erase(key);

        const std::string res = text_form(cfg["vcam_res"]);
        if (res != "720" && res != "1080") cfg["vcam_res"] = "720";

        cfg["config_version"] = CONFIG_VERSION;
        save(cfg);
    }

    cfg["server"] = strip_trailing_slashes(cfg["server"].get<std::string>());
    return cfg;
}

fs::path recordings_dir() { return ensure_dir(config_dir() / "recordings"); }

fs::path vcam_dump_root() { return ensure_dir(config_dir() / "vcam_dump"); }

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

fs::path vcam_dump_dir() { return ensure_dir(vcam_dump_root() / local_time_text("%Y%m%d_%H%M%S")); }

std::pair<int, int> vcam_size(const Settings& cfg) {
    const auto it = cfg.find("vcam_res");
    const std::string res = it == cfg.end() ? "720" : text_form(*it);
    return res == "1080" ? std::pair{1920, 1080} : std::pair{1280, 720};
}

}  // namespace krvn::config

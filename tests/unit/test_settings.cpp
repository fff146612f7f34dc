/*
 * Tests the settings store inside a private APPDATA folder: loading a missing, old, current or
 * damaged config.json, the exact bytes written back, a save that fails without touching the file,
 * folder creation from APPDATA or HOME, and the vcam size derived from vcam_res. Expected texts
 * hold $D, $T and $L1..$L3, which sub turns into the build's deployment values before comparing.
 * The fixture saves and restores APPDATA and HOME around each test and deletes its temporary root,
 * and each load case clears the folder first, so cases never see each other's files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "deployment.h"
#include "desktop/config/settings.h"

namespace fs = std::filesystem;
using krvn::config::Settings;

namespace {

// Reads the file as raw bytes, so CRLF line ends and invalid UTF-8 come back unchanged.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the exact bytes, byte-order mark and CRLF included, with no translation.
void write_bytes(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Expected texts name the deployment values as $D (default server), $T (token) and $L1..$L3
// (retired addresses), so the table holds whatever the build was configured with.
std::string sub(std::string s) {
    const std::pair<std::string, std::string> vars[] = {
        {"$D", krvn::deployment::DEFAULT_SERVER},     {"$T", krvn::deployment::DEFAULT_TOKEN},
        {"$L1", krvn::deployment::LEGACY_SERVERS[0]}, {"$L2", krvn::deployment::LEGACY_SERVERS[1]},
        {"$L3", krvn::deployment::LEGACY_SERVERS[2]},
    };
    // Every occurrence of one token is replaced before the next token is handled.
    for (const auto& [name, value] : vars)
        for (std::size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), value);
    return s;
}

// Points APPDATA at a fresh mkdtemp folder, so the store works under root_/Korvane and never
// touches the real user folder.
class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME is saved as well, because a test below changes it.
        for (const char* var : {"APPDATA", "HOME"})
            if (const char* v = std::getenv(var)) saved_[var] = v;
        std::string tmpl = (fs::temp_directory_path() / "krvn-cfg-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The final 1 overwrites any existing value.
        setenv("APPDATA", root_.c_str(), 1);
    }
    void TearDown() override {
        // Restores each saved variable, or unsets it if it was absent before, so later tests see
        // the original environment.
        for (const char* var : {"APPDATA", "HOME"}) {
            if (saved_.count(var))
                setenv(var, saved_[var].c_str(), 1);
            else
                unsetenv(var);
        }
        std::error_code ec;
        // The error_code overload means a failed removal does not throw or fail the test.
        fs::remove_all(root_, ec);
    }
    fs::path dir() const { return root_ / "Korvane"; }
    fs::path file() const { return dir() / "config.json"; }

    fs::path root_;
    std::map<std::string, std::string> saved_;
};

// Written form: two-space indent, CRLF line ends, no trailing newline, and the known keys in a
// fixed order before any others.
const std::string DEFAULT_FILE =
    "{\r\n  \"server\": \"$D\",\r\n  \"token\": \"$T\",\r\n  \"auth_token\": \"\",\r\n"
    "  \"public_url\": \"$D\",\r\n  \"vcam_res\": \"720\",\r\n  \"vcam_fps\": 30,\r\n"
    "  \"auto_start\": false,\r\n  \"config_version\": 9\r\n}";
// The same defaults as load returns them in memory, dumped compactly in the same key order.
const std::string DEFAULT_RECORD =
    R"({"server":"$D","token":"$T","auth_token":"","public_url":"$D","vcam_res":"720","vcam_fps":30,)"
    R"("auto_start":false,"config_version":9})";

// size is the pair vcam_size must return for the loaded record, 1280x720 unless a case says
// otherwise.
struct LoadCase {
    const char* name;
    std::optional<std::string> before;  // config.json before load; nullopt: no file
    std::optional<std::string> record;  // expected record (compact, ordered); nullopt: load throws
    std::optional<std::string> after;   // expected config.json after load; nullopt: as before
    std::pair<int, int> size = {1280, 720};
};

// Rules pinned here: with no file the defaults are written; a file below config_version 9 or
// without one is migrated and written back, dropping retired keys and keeping unknown ones after
// the known ones in their original order; a trailing slash on server is trimmed in memory only;
// unparsable bytes load the defaults but leave the file as it was; a JSON list or a wrongly typed
// known key throws.
const LoadCase LOAD_CASES[] = {
    {"first start writes the defaults", std::nullopt, DEFAULT_RECORD, DEFAULT_FILE},
    {"version-1 file is migrated and written back",
     R"({"zeta": 1, "server": "http://lan.example:8000/", "cam_index": 2, "width": 640, "height": 480,)"
     R"( "fps": 25, "preview_width": 1, "preview_fps": 1, "preview_q": 1, "up_kbps": 1, "quality": 1,)"
     R"( "fallback_video": "x", "vcam_res": "480", "public_url": "https://pub.example/", "alpha": "日本"})",
     R"({"server":"http://lan.example:8000","token":"$T","auth_token":"","public_url":"https://pub.example/",)"
     R"("vcam_res":"720","vcam_fps":30,"auto_start":false,"config_version":9,"zeta":1,"alpha":"日本"})",
     "{\r\n  \"server\": \"http://lan.example:8000/\",\r\n  \"token\": \"$T\",\r\n  \"auth_token\": \"\",\r\n"
     "  \"public_url\": \"https://pub.example/\",\r\n  \"vcam_res\": \"720\",\r\n  \"vcam_fps\": 30,\r\n"
     "  \"auto_start\": false,\r\n  \"config_version\": 9,\r\n  \"zeta\": 1,\r\n  \"alpha\": \"日本\"\r\n}"},
    {"current file keeps an odd vcam_res", R"({"vcam_res": "480", "config_version": 9})",
     R"({"server":"$D","token":"$T","auth_token":"","public_url":"$D","vcam_res":"480","vcam_fps":30,)"
     R"("auto_start":false,"config_version":9})",
     std::nullopt},
    {"old numeric 1080 survives the migration",
     R"({"vcam_res": 1080, "config_version": 3})",
     R"({"server":"$D","token":"$T","auth_token":"","public_url":"$D","vcam_res":1080,"vcam_fps":30,)"
     R"("auto_start":false,"config_version":9})",
     "{\r\n  \"server\": \"$D\",\r\n  \"token\": \"$T\",\r\n  \"auth_token\": \"\",\r\n  \"public_url\": "
     "\"$D\",\r\n"
     "  \"vcam_res\": 1080,\r\n  \"vcam_fps\": 30,\r\n  \"auto_start\": false,\r\n  \"config_version\": "
     "9\r\n}",
     {1920, 1080}},
    {"old empty server stays empty, empty public_url is replaced", R"({"server": "", "public_url": ""})",
     R"({"server":"","token":"$T","auth_token":"","public_url":"$D","vcam_res":"720","vcam_fps":30,)"
     R"("auto_start":false,"config_version":9})",
     "{\r\n  \"server\": \"\",\r\n  \"token\": \"$T\",\r\n  \"auth_token\": \"\",\r\n  \"public_url\": "
     "\"$D\",\r\n"
     "  \"vcam_res\": \"720\",\r\n  \"vcam_fps\": 30,\r\n  \"auto_start\": false,\r\n  \"config_version\": "
     "9\r\n}"},
    {"retired addresses with a trailing slash are replaced",
     R"({"server": "$L1/", "public_url": "$L3//", "config_version": 8})", DEFAULT_RECORD, DEFAULT_FILE},
    {"current file: trailing slash leaves memory, not the file",
     R"({"server": "https://x.example//", "config_version": 9})",
     R"({"server":"https://x.example","token":"$T","auth_token":"","public_url":"$D","vcam_res":"720",)"
     R"("vcam_fps":30,"auto_start":false,"config_version":9})",
     std::nullopt},
    {"current file may hold a non-text public_url", R"({"public_url": null, "config_version": 9.0})",
     R"({"server":"$D","token":"$T","auth_token":"","public_url":null,"vcam_res":"720","vcam_fps":30,)"
     R"("auto_start":false,"config_version":9.0})",
     std::nullopt},
    {"byte-order mark counts as unparsable", "\xEF\xBB\xBF{\"server\": \"https://bom.example\"}",
     DEFAULT_RECORD, std::nullopt},
    {"bytes that are not UTF-8", "{\"server\": \"https://\xC0\xAF.example\", \"x\": \"\xFF\"}",
     DEFAULT_RECORD, std::nullopt},
    {"text that is not JSON", "{\"server\": ", DEFAULT_RECORD, std::nullopt},
    {"empty file", "", DEFAULT_RECORD, std::nullopt},
    {"JSON list fails the load", "[1, 2]", std::nullopt, std::nullopt},
    {"text config_version fails the load", R"({"config_version": "9"})", std::nullopt, std::nullopt},
    {"non-text server fails the load", R"({"server": 5, "config_version": 9})", std::nullopt, std::nullopt},
    {"non-text public_url fails the migration", R"({"public_url": ["a"]})", std::nullopt, std::nullopt},
};

// For each case the folder is cleared, the before bytes are written after substitution, and load
// runs; a null record means load must throw.
TEST_F(SettingsStore, LoadTable) {
    for (const auto& c : LOAD_CASES) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        std::optional<std::string> before;
        if (c.before) {
            before = sub(*c.before);
            fs::create_directories(dir());
            write_bytes(file(), *before);
        }
        if (!c.record) {
            EXPECT_ANY_THROW(krvn::config::load());
        } else {
            const Settings cfg = krvn::config::load();
            EXPECT_EQ(cfg.dump(), sub(*c.record));
            EXPECT_EQ(krvn::config::vcam_size(cfg), c.size);
        }
        ASSERT_TRUE(fs::exists(file()));
        // With no after text the file must still hold the exact before bytes, and config.json.tmp
        // must not be left behind even when load throws.
        EXPECT_EQ(read_bytes(file()), c.after ? sub(*c.after) : *before);
        EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));
    }
}

TEST_F(SettingsStore, SaveWritesWholeRecordAndFailsWithoutTouchingTheFile) {
    fs::create_directories(dir());
    // The stored server has a trailing slash and an unknown nested array; save writes the
    // in-memory record, so the file loses the slash and the array is spread over indented lines.
    write_bytes(file(), R"({"server": "https://x.example/", "config_version": 9, "extra": [1, {}]})");
    Settings cfg = krvn::config::load();
    cfg["auth_token"] = "tok";
    // save returns a reference to the same object it was given.
    EXPECT_EQ(&krvn::config::save(cfg), &cfg);
    const std::string saved = read_bytes(file());
    EXPECT_EQ(saved,
              sub("{\r\n  \"server\": \"https://x.example\",\r\n  \"token\": \"$T\",\r\n"
                  "  \"auth_token\": \"tok\",\r\n  \"public_url\": \"$D\",\r\n  \"vcam_res\": \"720\",\r\n"
                  "  \"vcam_fps\": 30,\r\n  \"auto_start\": false,\r\n  \"config_version\": 9,\r\n"
                  "  \"extra\": [\r\n    1,\r\n    {}\r\n  ]\r\n}"));

    // A temporary name that cannot be opened as a file makes the write fail even for root.
    fs::create_directory(dir() / "config.json.tmp");
    // A changed value, so a file equal to the one saved before proves the failed save wrote
    // nothing.
    cfg["auth_token"] = "other";
    EXPECT_ANY_THROW(krvn::config::save(cfg));
    EXPECT_EQ(read_bytes(file()), saved);
}

TEST_F(SettingsStore, FoldersAreCreatedWhereTheEnvironmentSays) {
    // The getters create their folders as a side effect; vcam_dump_root is checked only for its
    // path.
    EXPECT_EQ(krvn::config::config_dir(), dir());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_EQ(krvn::config::recordings_dir(), dir() / "recordings");
    EXPECT_TRUE(fs::is_directory(dir() / "recordings"));
    EXPECT_EQ(krvn::config::vcam_dump_root(), dir() / "vcam_dump");

    // An empty APPDATA counts as unset, so the folder moves under HOME.
    setenv("APPDATA", "", 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    EXPECT_EQ(krvn::config::config_path(), root_ / "home" / "Korvane" / "config.json");
    EXPECT_TRUE(fs::is_directory(root_ / "home" / "Korvane"));

    write_bytes(root_ / "plainfile", "x");
    // APPDATA naming a regular file makes the folder impossible to create, and config_dir throws
    // rather than returning a path.
    setenv("APPDATA", (root_ / "plainfile").c_str(), 1);
    EXPECT_ANY_THROW(krvn::config::config_dir());
}

TEST_F(SettingsStore, DumpFolderIsNamedByLocalTimeAndCreatedAtOnce) {
    // Formats a time as YYYYMMDD_HHMMSS in local time, the folder name vcam_dump_dir is expected
    // to use.
    const auto stamp = [](std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
        return std::string(buf);
    };
    // Two calls can straddle a second boundary; a few tries make a same-second pair certain.
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        const std::time_t t0 = std::time(nullptr);
        const fs::path a = krvn::config::vcam_dump_dir();
        const fs::path b = krvn::config::vcam_dump_dir();
        const std::time_t t1 = std::time(nullptr);
        EXPECT_EQ(a.parent_path(), dir() / "vcam_dump");
        EXPECT_TRUE(fs::is_directory(a));
        // The name may come from either second that brackets the two calls.
        EXPECT_TRUE(a.filename() == stamp(t0) || a.filename() == stamp(t1)) << a;
        // Only when both calls fall in one second must they return the same folder, which also
        // shows that a second call reuses the existing folder.
        if (t0 == t1) {
            EXPECT_EQ(a, b);
            same_second = true;
        }
    }
    EXPECT_TRUE(same_second);
}

TEST(SettingsSize, TextFormOfVcamRes) {
    // An empty object gives 1280x720; the text "1080" gives 1920x1080, while a fractional number
    // or text with a trailing space falls back to the default.
    EXPECT_EQ(krvn::config::vcam_size(Settings::object()), (std::pair{1280, 720}));
    EXPECT_EQ(krvn::config::vcam_size(Settings{{"vcam_res", "1080"}}), (std::pair{1920, 1080}));
    EXPECT_EQ(krvn::config::vcam_size(Settings{{"vcam_res", 1080.5}}), (std::pair{1280, 720}));
    EXPECT_EQ(krvn::config::vcam_size(Settings{{"vcam_res", "1080 "}}), (std::pair{1280, 720}));
}

}  // namespace

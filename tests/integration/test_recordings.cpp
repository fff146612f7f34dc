// The recording sink through the real korvane process: pieces appended to a temporary file, the
// move to a final name that never replaces an earlier recording, the size test, faults of the
// folder and the disk, and the clean-up of temporary files a killed process left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/korvane_process.h"

using namespace krvn::test;
using Json = nlohmann::ordered_json;  // member order is part of the replies
namespace asio = boost::asio;

namespace {

// Exact error text a piece gets when its id names no open recording (missing, empty, unknown or
// from a killed process), always with status 400 in the tests below.
constexpr const char* NO_SESSION_FOR_PIECE = "录像会话不存在（可能程序重启过）";
// Exact error text a stop gets when its id names no open recording; unlike a piece, that reply
// keeps status 200.
constexpr const char* NO_SESSION = "录像会话不存在";
// Error text a stop returns, with status 200, when the recording came to fewer than 1024 bytes and
// was removed.
constexpr const char* DISCARDED = "没有录到任何画面（文件为空），已丢弃。";
// 64 MiB, that is 67,108,864 bytes: the largest piece body accepted; one byte more is refused with
// 413.
constexpr std::size_t BODY_LIMIT = 64ull * 1024 * 1024;

std::string read_file(const fs::path& p) {
    // Opened in binary mode so recorded bytes come back unchanged; a missing file yields an empty
    // string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failing comparison can be repeated;
    // different seeds keep pieces distinguishable.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The first entry leaves the access time untouched and the second sets the modification time;
    // for example 3,250,000,000 ns becomes 3 s and 250,000,000 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    // ASSERT in a void helper returns only from this helper, not from the calling test, though the
    // failure is still recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    // Only file names are kept, so comparisons against expected sets ignore the folder path.
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A tmpfs on `at` for the lifetime of the object; mounting needs root (CAP_SYS_ADMIN).
struct Tmpfs {
    fs::path at;
    bool mounted = false;
    std::string why_not;
    Tmpfs(const fs::path& where, const std::string& options) : at(where) {
        fs::create_directories(at);
        // The options string carries the size limit, for example size=4m, which the full-disk
        // tests rely on; mount returns 0 on success.
        mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        // errno is read right away, before any other call can overwrite it, so the skip message
        // names the real reason.
        if (!mounted) why_not = strerror(errno);
    }
    ~Tmpfs() {
        // A detached unmount still succeeds if something inside is busy.
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
};

// One running korvane with its own settings folder.
struct Korvane {
    TempDir appdata;
    // Declared after appdata and before proc, so proc is destroyed first, then the mount, and the
    // settings folder last.
    std::unique_ptr<Tmpfs> mount;  // set up before the process starts, torn down after it ends
    std::unique_ptr<KorvaneProcess> proc;
    int port = 0;

    fs::path recdir() const { return appdata.path() / "Korvane" / "recordings"; }

    // Extra environment entries reach the process; the open-folder tests use this to replace PATH.
    void launch(std::map<std::string, std::string> env = {}) {
        proc = std::make_unique<KorvaneProcess>(appdata.path(), std::vector<std::string>{"--no-window"}, env);
        port = proc->port();
        // Port 0 means the process never reported a listening port; its output is shown to explain
        // why.
        ASSERT_GT(port, 0) << proc->output();
    }
    void end() {
        // end may be called twice, as the destructor runs after an explicit end; the null check
        // makes the second call do nothing.
        if (!proc) return;
        proc->signal(SIGTERM);
        // Waiting for the exit lets the next launch on the same folder, or the unmount, start only
        // after this process is gone.
        proc->wait_exit(15s);
        proc.reset();
    }
    ~Korvane() { end(); }

    HttpReply post(const std::string& target, const std::string& body = "") { return http("POST", port, target, body); }
    HttpReply start(const std::string& body = "") { return post("/desktop/recording/start", body); }
    HttpReply chunk(const std::string& id, const std::string& bytes) {
        return post("/desktop/recording/chunk?id=" + id, bytes);
    }
    HttpReply stop(const std::string& id) { return post("/desktop/recording/stop", Json{{"id", id}}.dump()); }

    // Starts a recording and returns its id.
    std::string new_recording(const std::string& body = "") {
        auto r = start(body);
        EXPECT_EQ(r.status, 200) << r.body;
        // An empty id comes back if the reply has no id member, so later calls fail with the
        // unknown-id errors instead of crashing.
        return Json::parse(r.body).value("id", "");
    }
};

Json json_of(const HttpReply& r) { return Json::parse(r.body); }

// Checks the status, that ok is false, and the error text as an exact match, not a substring.
void expect_failure(const HttpReply& r, int status, const std::string& error) {
    EXPECT_EQ(r.status, status) << r.body;
    Json j = json_of(r);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], error);
}

// Sends only the header of a piece that announces `length` bytes; the reply's status.
int announce_piece(int port, const std::string& id, std::size_t length) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string head = "POST /desktop/recording/chunk?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    // Blocks until a full response arrives; if the server waited for the announced body instead,
    // this would hang.
    boost::beast::http::read(s, buffer, res);
    return res.result_int();
}

}  // namespace

TEST(Recordings, PiecesAreJoinedByteExactAndSavedUnderTheStopTime) {
    Korvane k;
    k.launch();
    std::string id = k.new_recording(R"({"ext":"mp4"})");
    // The temporary name is a dot, tmp_, the id and the chosen extension; it exists as soon as
    // start replies.
    fs::path tmp = k.recdir() / (".tmp_" + id + ".mp4");
    ASSERT_TRUE(fs::exists(tmp));

    // 2,500,000 bytes in all, an empty piece among them.
    std::string whole;
    unsigned seed = 1;
    // The sizes add up to 1 + 700,000 + 0 + 1,299,999 + 500,000 = 2,500,000.
    for (std::size_t size : {std::size_t{1}, std::size_t{700'000}, std::size_t{0}, std::size_t{1'299'999},
                             std::size_t{500'000}}) {
        std::string piece = random_bytes(size, seed++);
        auto r = k.chunk(id, piece);
        ASSERT_EQ(r.status, 200) << r.body;
        // The reply reports the length of this piece only, not the running total; the empty piece
        // reports 0.
        EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"bytes", size}}));
        whole += piece;
        // Checked after each reply, so each piece is on disk before its reply is sent.
        EXPECT_EQ(fs::file_size(tmp), whole.size());
    }

    auto r = k.stop(id);
    ASSERT_EQ(r.status, 200);
    Json j = json_of(r);
    ASSERT_EQ(j["ok"], true) << r.body;
    std::string name = j["name"];
    // The final name is swap_, an eight-digit date and six-digit time, and the extension chosen at
    // start.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(swap_\d{8}_\d{6}\.mp4)"))) << name;
    EXPECT_EQ(j["path"], (k.recdir() / name).string());
    EXPECT_EQ(j["size"], 2'500'000);
    std::vector<std::string> members;
    for (auto& item : j.items()) members.push_back(item.key());
    // Member order matters, which is why Json is the ordered kind.
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "path", "name", "size"}));
    EXPECT_TRUE(read_file(k.recdir() / name) == whole) << "saved recording differs from the pieces sent";
    EXPECT_EQ(names_in(k.recdir()), std::set<std::string>{name});
    // The log shows decimal megabytes: 2,500,000 bytes is printed as 2.5 MB.
    EXPECT_TRUE(k.proc->wait_for_output("[录像] 已保存 " + (k.recdir() / name).string() + "（2.5 MB）"))
        << k.proc->output();

    // The recording is over: neither another stop nor a late piece finds it.
    expect_failure(k.stop(id), 200, NO_SESSION);
    // The late piece must also leave the saved file untouched, as the next line checks.
    expect_failure(k.chunk(id, "late"), 400, NO_SESSION_FOR_PIECE);
    EXPECT_TRUE(read_file(k.recdir() / name) == whole);
}

TEST(Recordings, OnlyExactlyMp4KeepsItsExtension) {
    Korvane k;
    k.launch();
    // Only the exact lowercase string mp4 keeps mp4; other case, a trailing space, null, a number,
    // an empty string or a path all fall back to webm.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "webm"},                 {"{}", "webm"},
        {"not json", "webm"},         {R"({"ext":"mp4"})", "mp4"},
        {R"({"ext":"webm"})", "webm"}, {R"({"ext":"MP4"})", "webm"},
        {R"({"ext":"Mp4"})", "webm"},  {R"({"ext":"mp4 "})", "webm"},
        {R"({"ext":"mkv"})", "webm"},  {R"({"ext":""})", "webm"},
        {R"({"ext":null})", "webm"},   {R"({"ext":4})", "webm"},
        {R"({"ext":"../../x"})", "webm"},
    };
    std::set<std::string> ids, expected_files;
    for (auto& [body, ext] : cases) {
        SCOPED_TRACE(body);
        auto r = k.start(body);
        ASSERT_EQ(r.status, 200) << r.body;
        Json j = json_of(r);
        ASSERT_EQ(j["ok"], true);
        std::string id = j["id"];
        // Ids are twelve lowercase hex digits, and each of the 13 starts must get a different one.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
        EXPECT_TRUE(ids.insert(id).second) << "id handed out twice: " << id;
        expected_files.insert(".tmp_" + id + "." + ext);
    }
    // Nothing else was created.
    EXPECT_EQ(names_in(k.recdir()), expected_files);
    for (auto& f : expected_files) EXPECT_EQ(fs::file_size(k.recdir() / f), 0u) << f;

    // JSON that is not an object is a broken request.
    EXPECT_EQ(k.start("[1]").status, 500);
}

TEST(Recordings, RecordingsUnder1024BytesAreDiscarded) {
    Korvane k;
    k.launch();
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    // 1024 bytes is the smallest size kept: 1023 is discarded and 1024 is saved.
    for (Case c : {Case{0, false}, Case{1023, false}, Case{1024, true}}) {
        SCOPED_TRACE(c.bytes);
        std::string id = k.new_recording();
        std::string content = random_bytes(c.bytes, static_cast<unsigned>(c.bytes));
        // The zero-byte case sends no piece at all, so its stop finds only the empty temporary
        // file.
        if (c.bytes) {
            ASSERT_EQ(k.chunk(id, content).status, 200);
        }
        auto r = k.stop(id);
        if (c.kept) {
            Json j = json_of(r);
            ASSERT_EQ(j["ok"], true) << r.body;
            EXPECT_EQ(j["size"], 1024);
            EXPECT_TRUE(read_file(j["path"].get<std::string>()) == content);
            // The kept file is removed so the emptiness check below also holds on later
            // iterations.
            fs::remove(j["path"].get<std::string>());
        } else {
            expect_failure(r, 200, DISCARDED);
        }
        // The message is built only when the check fails, so begin() is dereferenced only when the
        // folder holds something.
        EXPECT_TRUE(names_in(k.recdir()).empty()) << "left behind: " << *names_in(k.recdir()).begin();
    }
}

TEST(Recordings, UnknownIdsAndBrokenBodiesAreRefused) {
    Korvane k;
    k.launch();
    // A piece with no id parameter, an empty id or an unknown id all get the same 400 error.
    expect_failure(k.post("/desktop/recording/chunk", "abc"), 400, NO_SESSION_FOR_PIECE);
    expect_failure(k.post("/desktop/recording/chunk?id=", "abc"), 400, NO_SESSION_FOR_PIECE);
    expect_failure(k.chunk("0123456789ab", "abc"), 400, NO_SESSION_FOR_PIECE);
    // Empty, unparsable, id-less, empty-id, unknown-id and non-string-id stop bodies all get 200
    // with ok false.
    for (std::string body : {"", "not json", "{}", R"({"id":""})", R"({"id":"0123456789ab"})", R"({"id":5})"}) {
        SCOPED_TRACE(body);
        expect_failure(k.post("/desktop/recording/stop", body), 200, NO_SESSION);
    }
    // A known id in the query does not make a stop body with another id valid, nor the reverse.
    std::string id = k.new_recording();
    // Stop reads the id from the body only: a valid id in the query string is ignored.
    expect_failure(k.post("/desktop/recording/stop?id=" + id, "{}"), 200, NO_SESSION);
    // 2000 bytes clears the 1024-byte threshold, so the stop below saves rather than discards.
    ASSERT_EQ(k.chunk(id, random_bytes(2000, 7)).status, 200);
    EXPECT_EQ(json_of(k.stop(id))["ok"], true);
    // Checked after all the refusals above, so none of them may have printed this text.
    EXPECT_TRUE(k.proc->output().find("请求处理失败") == std::string::npos) << k.proc->output();
}

TEST(Recordings, PieceOverTheBodyLimitIsRefusedAndWritesNothing) {
    Korvane k;
    k.launch();
    std::string id = k.new_recording();
    std::string first = random_bytes(4096, 3);
    ASSERT_EQ(k.chunk(id, first).status, 200);
    fs::path tmp = k.recdir() / (".tmp_" + id + ".webm");

    // Announcing 67,108,865 bytes is refused with 413, and the temporary file stays at 4096 bytes.
    EXPECT_EQ(announce_piece(k.port, id, BODY_LIMIT + 1), 413);
    EXPECT_EQ(fs::file_size(tmp), first.size());

    // The recording goes on; a piece of exactly the limit is taken whole.
    std::string big = random_bytes(BODY_LIMIT, 4);
    auto r = k.chunk(id, big);
    ASSERT_EQ(r.status, 200) << r.body;
    // A piece of exactly 67,108,864 bytes is accepted in full.
    EXPECT_EQ(json_of(r)["bytes"], BODY_LIMIT);
    Json saved = json_of(k.stop(id));
    ASSERT_EQ(saved["ok"], true);
    // The saved file holds 4096 + 67,108,864 = 67,112,960 bytes, and the refused piece left no
    // trace.
    EXPECT_EQ(saved["size"], first.size() + big.size());
    EXPECT_TRUE(read_file(saved["path"].get<std::string>()) == first + big);
}

TEST(Recordings, StopsInTheSameSecondNeverReplaceARecording) {
    Korvane k;
    k.launch();
    // Earlier recordings under every name a stop in the next minute could choose.
    std::map<std::string, std::string> earlier;
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Names run from two seconds before now to sixty after, 63 in all, in local time as the names
    // are built, so any stop soon after takes an already-used base name.
    for (std::time_t t = now - 2; t <= now + 60; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
        std::string name = std::string("swap_") + stamp + ".webm";
        earlier[name] = "earlier recording " + name;
        write_file(k.recdir() / name, earlier[name]);
    }

    std::string a = k.new_recording(), b = k.new_recording();
    std::string content_a = random_bytes(3000, 10), content_b = random_bytes(5000, 11);
    ASSERT_EQ(k.chunk(a, content_a).status, 200);
    ASSERT_EQ(k.chunk(b, content_b).status, 200);
    // Both stops run at once so they race for the same second's name.
    auto stop_a = std::async(std::launch::async, [&] { return k.stop(a); });
    auto stop_b = std::async(std::launch::async, [&] { return k.stop(b); });
    Json ja = json_of(stop_a.get()), jb = json_of(stop_b.get());
    ASSERT_EQ(ja["ok"], true) << ja;
    ASSERT_EQ(jb["ok"], true) << jb;

    std::string name_a = ja["name"], name_b = jb["name"];
    EXPECT_NE(name_a, name_b);
    // Both names must carry a suffix, _2 or _3, because the plain name for that second already
    // exists.
    std::regex suffixed(R"(swap_\d{8}_\d{6}_[23]\.webm)");
    EXPECT_TRUE(std::regex_match(name_a, suffixed)) << name_a;
    EXPECT_TRUE(std::regex_match(name_b, suffixed)) << name_b;
    EXPECT_TRUE(read_file(k.recdir() / name_a) == content_a);
    EXPECT_TRUE(read_file(k.recdir() / name_b) == content_b);
    // Every earlier recording keeps its content, so neither stop overwrote an existing name.
    for (auto& [name, text] : earlier) EXPECT_EQ(read_file(k.recdir() / name), text) << name;
    // Exactly two files are new; both temporaries were moved, not copied.
    EXPECT_EQ(names_in(k.recdir()).size(), earlier.size() + 2);
    for (auto& name : {name_a, name_b})
        EXPECT_TRUE(k.proc->wait_for_output("[录像] 已保存 " + (k.recdir() / name).string() + "（"));
}

TEST(Recordings, FolderThatCannotBeCreatedFailsTheRequestButNotTheStart) {
    Korvane k;
    // A regular file stands where the recordings folder should be, so creating that folder must
    // fail.
    write_file(k.recdir(), "a file where the folder should be");
    k.launch();
    // The process still starts, but a start request and the open-folder request both fail with
    // 500.
    EXPECT_EQ(k.start("{}").status, 500);
    EXPECT_EQ(k.post("/desktop/open_recordings").status, 500);
    // Neither request replaced or changed the file in the folder's place.
    EXPECT_EQ(read_file(k.recdir()), "a file where the folder should be");
}

TEST(Recordings, ReadOnlyFolderGivesTheCreateError) {
    Korvane k;
    // A 1 MiB tmpfs is mounted on the recordings folder and then made read-only, so the folder
    // exists but nothing can be created in it.
    k.mount = std::make_unique<Tmpfs>(k.recdir(), "size=1m");
    if (!k.mount->mounted) GTEST_SKIP() << "mounting a tmpfs needs root: " << k.mount->why_not;
    // Remounting keeps the tmpfs and only adds the read-only flag.
    ASSERT_EQ(mount(nullptr, k.recdir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    k.launch();
    auto r = k.start(R"({"ext":"mp4"})");
    // Unlike a missing folder, a file that cannot be created gets status 200 with ok false.
    ASSERT_EQ(r.status, 200);
    Json j = json_of(r);
    EXPECT_EQ(j["ok"], false);
    std::string error = j["error"];
    EXPECT_TRUE(error.starts_with("无法创建录像文件：")) << error;
    // The system's error text is appended after the fixed prefix.
    EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
    EXPECT_TRUE(names_in(k.recdir()).empty());
}

TEST(Recordings, FullDiskFailsThePieceWholeAndTheRecordingGoesOn) {
    Korvane k;
    // 4 MiB in all: the earlier 1 MiB recording and the 1 MiB first piece leave about 2 MiB, too
    // little for the 5 MiB piece.
    k.mount = std::make_unique<Tmpfs>(k.recdir(), "size=4m");
    if (!k.mount->mounted) GTEST_SKIP() << "mounting a tmpfs needs root: " << k.mount->why_not;
    k.launch();

    // An earlier recording on the same disk must survive whatever happens next.
    std::string earlier_id = k.new_recording();
    std::string earlier = random_bytes(1 << 20, 20);
    ASSERT_EQ(k.chunk(earlier_id, earlier).status, 200);
    Json saved = json_of(k.stop(earlier_id));
    ASSERT_EQ(saved["ok"], true);

    std::string id = k.new_recording();
    fs::path tmp = k.recdir() / (".tmp_" + id + ".webm");
    // p1 is 1 MiB, p2 is 5 MiB and p3 is 512 KiB; p3 still fits after p2 is undone.
    std::string p1 = random_bytes(1 << 20, 21), p2 = random_bytes(5 << 20, 22), p3 = random_bytes(512 << 10, 23);
    ASSERT_EQ(k.chunk(id, p1).status, 200);

    // Part of this piece fits, the rest does not: none of it may stay in the file.
    auto r = k.chunk(id, p2);
    EXPECT_EQ(r.status, 500);
    Json j = json_of(r);
    EXPECT_EQ(j["ok"], false);
    std::string error = j["error"];
    EXPECT_TRUE(error.starts_with("写入失败：")) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    // The part of p2 that fit was removed, so the file is back at p1's 1,048,576 bytes.
    EXPECT_EQ(fs::file_size(tmp), p1.size());

    // The same recording still takes pieces after the failed write.
    ASSERT_EQ(k.chunk(id, p3).status, 200);
    Json done = json_of(k.stop(id));
    ASSERT_EQ(done["ok"], true) << done;
    EXPECT_TRUE(read_file(done["path"].get<std::string>()) == p1 + p3);
    // The earlier saved recording on the same disk is unchanged.
    EXPECT_TRUE(read_file(saved["path"].get<std::string>()) == earlier);
}

// Sets or clears the immutable flag of a folder: nothing can then be created, renamed or removed
// in it, while files already open there can still be written.
bool set_immutable(const fs::path& dir, bool on) {
    // Both ioctls act on a descriptor of the folder itself; opening it fails unless it is a
    // directory.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the immutable bit changes, and the other flags read first are written back as they
    // were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Setting fails without the needed privilege or filesystem support; either failing ioctl gives
    // false.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST(Recordings, StopThatCannotRenameKeepsTheTemporaryFileAndEndsTheSession) {
    Korvane k;
    k.mount = std::make_unique<Tmpfs>(k.recdir(), "size=4m");
    if (!k.mount->mounted) GTEST_SKIP() << "mounting a tmpfs needs root: " << k.mount->why_not;
    k.launch();
    std::string id = k.new_recording();
    std::string written = random_bytes(3000, 40);
    ASSERT_EQ(k.chunk(id, written).status, 200);
    // Set only after the piece, so the temporary file already exists and was written; the rename
    // at stop is then refused.
    if (!set_immutable(k.recdir(), true)) GTEST_SKIP() << "this kernel's tmpfs has no immutable flag";
    struct Mutable {
        fs::path dir;
        // Declared after k, so it is destroyed first and clears the flag before the process ends
        // and the tmpfs is unmounted.
        ~Mutable() { set_immutable(dir, false); }
    } restore{k.recdir()};

    auto r = k.stop(id);
    // A failed rename gives status 200 with ok false and a prefix followed by the system's error
    // text.
    EXPECT_EQ(r.status, 200);
    Json j = json_of(r);
    EXPECT_EQ(j["ok"], false);
    const std::string error = j["error"];
    EXPECT_TRUE(error.starts_with("保存失败：")) << error;
    EXPECT_NE(error.find("Operation not permitted"), std::string::npos) << error;
    const std::string tmp = ".tmp_" + id + ".webm";
    // The temporary file is kept with its content, and no final file was created.
    EXPECT_EQ(names_in(k.recdir()), std::set<std::string>{tmp});
    EXPECT_TRUE(read_file(k.recdir() / tmp) == written);
    // The stop ended the session whatever happened to the file.
    expect_failure(k.stop(id), 200, NO_SESSION);
}

TEST(Recordings, KilledProcessLeavesOnlyTheTemporaryFileWhichALaterStartRemovesAfterAnHour) {
    Korvane k;
    k.launch();
    std::string id = k.new_recording();
    std::string written = random_bytes(3000, 30);
    ASSERT_EQ(k.chunk(id, written).status, 200);
    // SIGKILL gives the process no chance to tidy up, so only what was already on disk remains.
    k.proc->signal(SIGKILL);
    ASSERT_TRUE(k.proc->wait_exit(15s));
    k.proc.reset();

    const std::string orphan = ".tmp_" + id + ".webm";
    EXPECT_EQ(names_in(k.recdir()), std::set<std::string>{orphan});
    EXPECT_TRUE(read_file(k.recdir() / orphan) == written);

    // A start within the hour leaves it, and the old id is gone with the old process.
    k.launch();
    // The relaunch leaves a temporary file less than an hour old in place.
    EXPECT_EQ(names_in(k.recdir()), std::set<std::string>{orphan});
    expect_failure(k.chunk(id, "more"), 400, NO_SESSION_FOR_PIECE);
    expect_failure(k.stop(id), 200, NO_SESSION);
    // Ended so the next launch runs its start-up clean-up against the times set below.
    k.end();

    // The start-up may take a while; two minutes either side of the hour keeps the outcome clear.
    // The exact boundary is a unit test of the clean-up with a fixed clock.
    auto now = std::chrono::system_clock::now();
    auto hour = std::chrono::seconds(3600), margin = std::chrono::seconds(120);
    write_file(k.recdir() / ".tmp_0123456789ab.mp4", "young");
    write_file(k.recdir() / "swap_20200101_000000.webm", "a recording");
    write_file(k.recdir() / "notes.tmp_", "not ours");
    // The orphan is 1 h 2 min old and must go; the young temporary file is 58 min old and must
    // stay.
    set_mtime(k.recdir() / orphan, now - hour - margin);
    set_mtime(k.recdir() / ".tmp_0123456789ab.mp4", now - hour + margin);
    // The final recording and the file that only ends in .tmp_ are 240 hours old, yet both stay:
    // age alone removes only names that begin with the temporary prefix.
    set_mtime(k.recdir() / "swap_20200101_000000.webm", now - 240 * hour);
    set_mtime(k.recdir() / "notes.tmp_", now - 240 * hour);

    k.launch();
    // Only the orphan is gone.
    EXPECT_EQ(names_in(k.recdir()),
              (std::set<std::string>{".tmp_0123456789ab.mp4", "swap_20200101_000000.webm", "notes.tmp_"}));
}

TEST(Recordings, OpenFolderHandsItToTheFileManagerWithoutWaitingForIt) {
    TempDir bin;
    fs::path opened = bin.path() / "opened", release = bin.path() / "release";
    // Stands in for xdg-open: notes its open descriptors and its argument, then stays until the
    // test lets it go (or gives up after a minute, so a failed test leaves nothing running).
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" +
                                            (bin.path() / "fds").string() + "'\nprintf '%s' \"$1\" > '" +
                                            opened.string() + ".part'\nmv '" +
                                            opened.string() + ".part' '" + opened.string() +
                                            "'\ni=0\nwhile [ ! -e '" + release.string() +
                                            "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);

    Korvane k;
    // Let the stand-in go before korvane ends: it shares korvane's output, whose end the test's
    // reader waits for.
    struct Release {
        fs::path p;
        ~Release() { write_file(p, ""); }
    } let_go{release};
    // Falls back to a plain default if the test runs with no PATH at all.
    const char* path = std::getenv("PATH");
    k.launch({{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    auto reply = std::async(std::launch::async, [&] { return k.post("/desktop/open_recordings"); });
    // The stand-in is still waiting for the release, so only a reply that did not wait arrives.
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "the reply waited for the file manager";
    auto r = reply.get();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"dir", k.recdir().string()}}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }));
    EXPECT_EQ(read_file(opened), k.recdir().string());
    // The folder exists once it has been handed over.
    EXPECT_TRUE(fs::is_directory(k.recdir()));
    // None of korvane's sockets lives on in the file manager.
    EXPECT_EQ(read_file(bin.path() / "fds").find("socket:"), std::string::npos) << read_file(bin.path() / "fds");
}

TEST(Recordings, OpenFolderReportsAFileManagerThatCannotStart) {
    TempDir empty_bin;
    Korvane k;
    // PATH holds only an empty folder, so xdg-open cannot be found.
    k.launch({{"PATH", empty_bin.path().string()}});
    auto r = k.post("/desktop/open_recordings");
    // Unlike a folder that cannot be created (500), a file manager that cannot be started is
    // reported with 200 and ok false.
    ASSERT_EQ(r.status, 200);
    Json j = json_of(r);
    EXPECT_EQ(j["ok"], false);
    std::string error = j["error"];
    EXPECT_NE(error.find("xdg-open"), std::string::npos) << error;
    // The error names the program and the system's not-found text.
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

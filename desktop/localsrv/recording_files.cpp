#include "desktop/localsrv/recording_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>

#include "desktop/app/failure.h"
#include "desktop/config/settings.h"

namespace krvn::localsrv {

namespace fs = std::filesystem;

namespace {

// A recording this small holds no picture; the page stopped before anything was encoded.
constexpr std::uint64_t MIN_RECORDING_BYTES = 1024;
constexpr auto STALE_AFTER = std::chrono::seconds(3600);
// Far more recordings than can stop within one second; past this, something else is wrong.
constexpr int MAX_NAME_SUFFIX = 9999;

std::system_error os_error(int err) { return std::system_error(err, std::generic_category()); }

// Gives `from` the name `to` unless `to` exists; 0 or the errno. Either way two callers can never
// both get one name.
int move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    // Filesystems without the no-replace rename: a hard link fails on an existing name just the
    // same, and the finished file is whole before it gets its second name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::shared_ptr<RecordingFile> RecordingFile::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno);
    return std::shared_ptr<RecordingFile>(new RecordingFile(fd));
}

RecordingFile::~RecordingFile() { close(); }

void RecordingFile::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) throw os_error(EBADF);
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err) {
        // Half a piece would corrupt every piece after it.
        while (::ftruncate(fd_, static_cast<off_t>(size_)) < 0 && errno == EINTR) {
        }
        throw os_error(err);
    }
    size_ += done;
}

void RecordingFile::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string recording_ext(std::string_view requested) { return requested == "mp4" ? "mp4" : "webm"; }

std::string new_recording_id() {
    thread_local boost::uuids::random_generator generate;
    boost::uuids::uuid u = generate();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; id.size() < 12; ++i) {
        id += HEX[u.data[i] >> 4];
        id += HEX[u.data[i] & 0xf];
    }
    return id;
}

SavedRecording save_recording(RecordingFile& file, const fs::path& tmp, const std::string& ext, const fs::path& dir) {
    file.close();
    SavedRecording out;
    const std::string stamp = config::local_time_text("%Y%m%d_%H%M%S");
    for (int n = 1;; ++n) {
        std::string name = "swap_" + stamp + (n > 1 ? "_" + std::to_string(n) : "") + "." + ext;
        int err = move_no_replace(tmp, dir / name);
        if (err == 0) {
            out.path = dir / name;
            break;
        }
        if (err != EEXIST || n == MAX_NAME_SUFFIX) {
            out.error = "保存失败：" + failure_text(os_error(err));
            return out;
        }
    }
    out.size = fs::file_size(out.path);
    if (out.size < MIN_RECORDING_BYTES) {
        std::error_code ignored;
        fs::remove(out.path, ignored);
        out.error = "没有录到任何画面（文件为空），已丢弃。";
    }
    return out;
}

void remove_stale_temp_files(const fs::path& dir, std::chrono::system_clock::time_point now) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (!entry.path().filename().string().starts_with(TMP_PREFIX)) continue;
        // The entry itself counts, not what a link might point to.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) throw os_error(errno);
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed > STALE_AFTER) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

}  // namespace krvn::localsrv

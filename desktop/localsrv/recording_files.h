#pragma once
// The files behind the recording sink: the temporary file a recording is appended to, the move
// to its final name, and the start-up removal of temporary files a crash left behind. Everything
// here blocks on the disk and runs on the worker pool (the clean-up runs before serving starts).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::localsrv {

// The temporary file of one recording. Appends and the close are serialised, so two pieces never
// interleave and a piece that is still being written when the recording stops either lands
// before the close or fails cleanly instead of writing to a reused descriptor.
class RecordingFile {
public:
    // Creates (or empties) `path` for writing; throws std::system_error.
    static std::shared_ptr<RecordingFile> create(const std::filesystem::path& path);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Appends all of `bytes` or nothing: after a failed write (disk full) the file is cut back to
    // where the piece began, so the page may send the same piece again. Throws std::system_error.
    void append(std::string_view bytes);
    // Closes the file; later appends fail. Faults while closing are of no use to anyone.
    void close();

private:
    explicit RecordingFile(int fd) : fd_(fd) {}
    std::mutex mutex_;
    int fd_;
    std::uint64_t size_ = 0;
};

// "mp4" for exactly "mp4", else "webm": the page's value becomes part of a file name.
std::string recording_ext(std::string_view requested);

// 12 lower-case hex characters from a new random (version 4) UUID.
std::string new_recording_id();

// ".tmp_<id>.<ext>": the name a recording has while it is written.
inline constexpr std::string_view TMP_PREFIX = ".tmp_";

struct SavedRecording {
    std::filesystem::path path;  // the final file; empty when it could not be placed
    std::uint64_t size = 0;
    std::string error;           // "" on success, else the reply's error text
};

// Closes `file`, moves `tmp` into `dir` as "swap_<local time>.<ext>" (with "_2", "_3", ... when
// that name is taken: a saved recording is never replaced) and discards it when under 1024 bytes.
SavedRecording save_recording(RecordingFile& file, const std::filesystem::path& tmp, const std::string& ext,
                              const std::filesystem::path& dir);

// Deletes the entries of `dir` named ".tmp_*" whose last change lies more than an hour before
// `now`. A failed delete is skipped; any other fault ends the clean-up by throwing.
void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

}  // namespace krvn::localsrv

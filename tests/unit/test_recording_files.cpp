// The start-up clean-up of temporary recording files against a fixed clock, where the one-hour
// boundary can be hit to the nanosecond.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "desktop/localsrv/recording_files.h"
#include "support/korvane_process.h"

using namespace krvn::test;
using krvn::localsrv::remove_stale_temp_files;
using Clock = std::chrono::system_clock;

namespace {

// Creates a one-byte file and sets only its modification time, leaving access time alone through
// UTIME_OMIT; the time point is split into whole seconds and a nanosecond remainder, e.g.
// 1'500'000'000 ns becomes {1, 500'000'000}.
void make_file(const fs::path& p, Clock::time_point mtime) {
    std::ofstream(p) << "x";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    // A set, so directory order does not matter.
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(RecordingCleanup, DeletesOnlyTemporaryFilesOlderThanOneHour) {
    TempDir dir;
    // Whole microseconds, so the file system keeps the times exactly.
    const auto now = Clock::time_point(std::chrono::microseconds(1'765'000'000'123'456));
    const auto hour = std::chrono::seconds(3600);
    // Exactly one hour old stays while one microsecond older goes, so only files strictly older
    // than an hour are removed; future times stay too.
    make_file(dir.path() / ".tmp_exactly.webm", now - hour);
    make_file(dir.path() / ".tmp_just_over.webm", now - hour - std::chrono::microseconds(1));
    make_file(dir.path() / ".tmp_second_over.mp4", now - hour - std::chrono::seconds(1));
    make_file(dir.path() / ".tmp_fresh.webm", now);
    make_file(dir.path() / ".tmp_future.webm", now + hour);
    // Only names starting with the exact lower-case ".tmp_" are candidates: the swap file, a
    // ".tmp_" inside the name and ".TMP_" survive however old they are.
    make_file(dir.path() / "swap_20200101_000000.webm", now - 1000 * hour);
    make_file(dir.path() / "x.tmp_old.webm", now - 1000 * hour);
    make_file(dir.path() / ".TMP_old.webm", now - 1000 * hour);

    remove_stale_temp_files(dir.path(), now);

    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{".tmp_exactly.webm", ".tmp_fresh.webm", ".tmp_future.webm",
                                     "swap_20200101_000000.webm", "x.tmp_old.webm", ".TMP_old.webm"}));
}

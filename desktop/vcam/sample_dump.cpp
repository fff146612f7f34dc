/*
 * Collects frames under a shared mutex and hands a full batch to a detached writer thread. start
 * creates a job in collecting; tick keeps every n-th frame and, once count is reached, moves the
 * job to writing and starts write_job, which ends in done or error. status reads the job under the
 * same lock. start is refused only while collecting, so it may replace a job that is still being
 * written.
 */
#include "desktop/vcam/sample_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krvn::vcam {

struct DumpJob {
    std::filesystem::path dir;
    int count = 0;
    int every = 1;
    long long n = 0;
    std::vector<cv::Mat> frames;
    std::string state = "collecting";
    int saved = 0;
    std::optional<std::string> error;
};

namespace {

std::string file_name(std::size_t i) {
    char buf[32];
    // Zero-padded to three digits: i = 7 gives vcam_007.png, so names sort in frame order below
    // 1000 files.
    std::snprintf(buf, sizeof buf, "vcam_%03zu.png", i);
    return buf;
}

void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error(std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // errno is captured right after fwrite so that fclose cannot overwrite the write's cause; when
    // only the close fails, fclose's errno is reported.
    int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) throw std::runtime_error(std::strerror(err ? err : errno));
}

// Encoding and file writing run outside the lock; the kept frames are not touched by anyone else
// once the job has left "collecting".
void write_job(std::shared_ptr<std::mutex> lock, std::shared_ptr<DumpJob> job) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(job->dir, ec);
        if (ec) throw std::runtime_error(ec.message());
        for (std::size_t i = 0; i < job->frames.size(); ++i) {
            std::vector<unsigned char> png;
            if (!cv::imencode(".png", job->frames[i], png)) throw std::runtime_error("PNG 编码失败");
            write_file(job->dir / file_name(i), png);
            std::lock_guard g(*lock);
            // saved is updated after each file under the lock, so status shows progress, and after
            // an error it tells how many files were written.
            job->saved = static_cast<int>(i) + 1;
        }
        std::lock_guard g(*lock);
        // Frames are freed only on success; after an error they stay held until a new start
        // replaces the job.
        job->frames.clear();
        job->state = "done";
    } catch (const std::exception& e) {
        std::lock_guard g(*lock);
        job->error = e.what();
        job->state = "error";
    }
}

}  // namespace

SampleDump::SampleDump() : lock_(std::make_shared<std::mutex>()) {}

bool SampleDump::start(const std::filesystem::path& dir, int count, int every) {
    std::lock_guard g(*lock_);
    if (job_ && job_->state == "collecting") return false;
    auto job = std::make_shared<DumpJob>();
    job->dir = dir;
    job->count = count;
    // An every below 1 becomes 1, which keeps each frame and avoids a modulo by zero in tick.
    job->every = std::max(1, every);
    job_ = std::move(job);
    return true;
}

void SampleDump::tick(const cv::Mat& frame) {
    std::shared_ptr<DumpJob> to_write;
    {
        std::lock_guard g(*lock_);
        if (!job_ || job_->state != "collecting") return;
        // n counts every offered frame; with every = 3 the 3rd, 6th, 9th and so on are kept.
        if (++job_->n % job_->every != 0) return;
        // The clone gives the job its own pixels, independent of whatever later happens to the
        // caller's Mat.
        job_->frames.push_back(frame.clone());
        // At least one frame is kept before writing, whatever count says.
        if (static_cast<long long>(job_->frames.size()) < std::max(1, job_->count)) return;
        job_->state = "writing";
        to_write = job_;
    }
    // The writer owns its job and the lock, so it may outlive this dump and the camera.
    std::thread(write_job, lock_, std::move(to_write)).detach();
}

nlohmann::ordered_json SampleDump::status() const {
    std::lock_guard g(*lock_);
    nlohmann::ordered_json out;
    if (!job_) {
        out["state"] = "idle";
        return out;
    }
    out["state"] = job_->state;
    out["got"] = job_->frames.size();
    out["count"] = job_->count;
    out["saved"] = job_->saved;
    out["dir"] = job_->dir.string();
    out["error"] = job_->error ? nlohmann::ordered_json(*job_->error) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace krvn::vcam

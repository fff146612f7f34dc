#pragma once
// Sample dump: keeps every n-th frame written to the device and saves the kept frames as PNG
// files ("vcam_000.png", ...) on a thread of their own, so the frame path never waits for the disk.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace krvn::vcam {

struct DumpJob;

class SampleDump {
  public:
    SampleDump();
    // False while the current dump is still collecting.
    bool start(const std::filesystem::path& dir, int count, int every);
    // Offers one frame as written to the device; copies it when it is kept.
    void tick(const cv::Mat& frame);
    nlohmann::ordered_json status() const;

  private:
    // Shared with writer threads, which may outlive this object.
    std::shared_ptr<std::mutex> lock_;
    std::shared_ptr<DumpJob> job_;
};

}  // namespace krvn::vcam

/*
 * Builds a throwaway directory tree that imitates sysfs's video4linux class directory and a device
 * directory, and exports two environment variables so the code under test reads from it instead of
 * the real system. TempDir owns the directory and deletes it on destruction. FakeVideoRoot holds
 * one TempDir and lays out videoN entries with a name file, optionally with a matching node that
 * is a plain file, a FIFO or a symlink. Two free helpers read a file whole and poll a condition
 * against a deadline.
 */
#pragma once
// A temporary sysfs and device root with fake video devices, and the environment pointing at it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace krvn::testing {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        // Two random_device draws are concatenated so that concurrent test processes are unlikely
        // to pick the same directory.
        path_ = std::filesystem::temp_directory_path() /
                ("krvn-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class FakeVideoRoot {
  public:
    // KRVN_SYSFS_ROOT points at the sys directory itself, not at class/video4linux, so the reader
    // must append that subpath; the overwrite flag 1 replaces any value already set.
    FakeVideoRoot() {
        std::filesystem::create_directories(sys());
        std::filesystem::create_directories(dev());
        ::setenv("KRVN_SYSFS_ROOT", (dir_.path() / "sys").c_str(), 1);
        ::setenv("KRVN_DEV_ROOT", dev().c_str(), 1);
    }
    // The variables are unset rather than restored, so a value set before construction is gone
    // afterwards; dir_ is removed after this body runs.
    ~FakeVideoRoot() {
        ::unsetenv("KRVN_SYSFS_ROOT");
        ::unsetenv("KRVN_DEV_ROOT");
    }

    // Lists a device under sysfs without a node under the device root.
    void list(int n, const std::string& name) {
        auto d = sys() / ("video" + std::to_string(n));
        std::filesystem::create_directories(d);
        std::ofstream(d / "name") << name << "\n";
    }
    std::filesystem::path add_file(int n, const std::string& name) {
        list(n, name);
        // Constructing and flushing an ofstream leaves an empty regular file at the node path.
        std::ofstream(node(n)).flush();
        return node(n);
    }
    // The FIFO gets owner-only read and write; opening it for reading blocks until a writer
    // appears.
    std::filesystem::path add_fifo(int n, const std::string& name) {
        list(n, name);
        ::mkfifo(node(n).c_str(), 0600);
        return node(n);
    }
    std::filesystem::path add_symlink(int n, const std::string& name, const std::filesystem::path& target) {
        list(n, name);
        std::filesystem::create_symlink(target, node(n));
        return node(n);
    }
    // Only the sysfs entry is removed; a node already created under dev() stays.
    void unlist(int n) { std::filesystem::remove_all(sys() / ("video" + std::to_string(n))); }

    std::filesystem::path node(int n) const { return dev() / ("video" + std::to_string(n)); }
    std::filesystem::path sys() const { return dir_.path() / "sys" / "class" / "video4linux"; }
    std::filesystem::path dev() const { return dir_.path() / "dev"; }
    const std::filesystem::path& root() const { return dir_.path(); }

  private:
    TempDir dir_;
};

inline std::vector<unsigned char> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty braces are the end-of-stream iterator; binary mode keeps the bytes unchanged.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `cond` until it holds or the limit passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // cond is checked before the deadline, so a condition that already holds returns true without
    // sleeping; otherwise it is rechecked every 2 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace krvn::testing

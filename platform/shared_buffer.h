#pragma once
// Shared memory that the host hands to the page: the web view's shared buffer on Windows, a memfd
// here (the web-process extension maps the same fd), and named POSIX shared memory for tools that
// play the page's part from another process.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace krvn::platform {

// One mapped block of shared memory. close() unmaps it; data() is null afterwards.
class SharedBuffer {
  public:
    virtual ~SharedBuffer() = default;
    virtual std::byte* data() = 0;
    virtual std::size_t size() const = 0;
    virtual void close() = 0;
    // The descriptor behind the mapping, for handing to another process; -1 when there is none.
    virtual int fd() const { return -1; }
};

// What the frame bridge needs from the web view. Both calls throw on failure; the bridge turns the
// exception's type and message into its failure text.
class SharedBufferHost {
  public:
    virtual ~SharedBufferHost() = default;
    virtual std::unique_ptr<SharedBuffer> create_shared_buffer(std::size_t size) = 0;
    virtual void post_shared_buffer_to_script(SharedBuffer& buffer,
                                              std::string_view additional_data_json) = 0;
};

// Anonymous shared memory from memfd_create, zero-filled. Throws std::system_error on failure.
class MemfdSharedBuffer final : public SharedBuffer {
  public:
    static std::unique_ptr<MemfdSharedBuffer> create(std::size_t size, const char* name = "krvn-frames");
    ~MemfdSharedBuffer() override;
    MemfdSharedBuffer(const MemfdSharedBuffer&) = delete;
    MemfdSharedBuffer& operator=(const MemfdSharedBuffer&) = delete;

    std::byte* data() override { return data_; }
    std::size_t size() const override { return size_; }
    void close() override;
    int fd() const override { return fd_; }

  private:
    MemfdSharedBuffer(int fd, std::byte* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    int fd_;
    std::byte* data_;
    std::size_t size_;
};

// Named POSIX shared memory ("/name"). create_or_open sizes a new object to `size` bytes and maps
// an existing one whole when `size` is 0. Throws std::system_error on failure.
class PosixSharedMemory final : public SharedBuffer {
  public:
    static std::unique_ptr<PosixSharedMemory> create_or_open(const std::string& name, std::size_t size);
    static std::unique_ptr<PosixSharedMemory> open_existing(const std::string& name);
    static void unlink(const std::string& name);
    ~PosixSharedMemory() override;
    PosixSharedMemory(const PosixSharedMemory&) = delete;
    PosixSharedMemory& operator=(const PosixSharedMemory&) = delete;

    std::byte* data() override { return data_; }
    std::size_t size() const override { return size_; }
    void close() override;
    int fd() const override { return fd_; }

  private:
    PosixSharedMemory(int fd, std::byte* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    int fd_;
    std::byte* data_;
    std::size_t size_;
};

}  // namespace krvn::platform

/*
 * Creates and maps read-write shared memory, either an anonymous memfd or a named POSIX object, in
 * objects that own both the descriptor and the mapping. The factories throw std::system_error
 * carrying errno and the failing call's name, and close any descriptor they opened before
 * throwing. close() resets the fields after tearing down, so the destructor's later call does
 * nothing.
 */
#include "platform/shared_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace krvn::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// On failure this closes fd itself, so callers must not close it again; on success the descriptor
// stays open for the owning object.
std::byte* map_shared(int fd, std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        // close() may overwrite errno, so it is saved and restored, letting the thrown error
        // report mmap's cause.
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno("mmap");
    }
    return static_cast<std::byte*>(p);
}

void unmap_and_close(int& fd, std::byte*& data, std::size_t size) {
    if (data) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
    data = nullptr;
    fd = -1;
}

}  // namespace

std::unique_ptr<MemfdSharedBuffer> MemfdSharedBuffer::create(std::size_t size, const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw_errno("memfd_create");
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno("ftruncate");
    }
    std::byte* data = map_shared(fd, size);
    return std::unique_ptr<MemfdSharedBuffer>(new MemfdSharedBuffer(fd, data, size));
}

MemfdSharedBuffer::~MemfdSharedBuffer() { close(); }

void MemfdSharedBuffer::close() { unmap_and_close(fd_, data_, size_); }

std::unique_ptr<PosixSharedMemory> PosixSharedMemory::create_or_open(const std::string& name,
                                                                     std::size_t size) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("shm_open " + name);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno("fstat " + name);
    }
    std::size_t have = static_cast<std::size_t>(st.st_size);
    // A size of 0 adopts the current size, and the object is only ever grown, never shrunk: an
    // existing 8192-byte object opened with 4096 stays 8192 bytes, and only its first 4096 are
    // mapped.
    if (size == 0) size = have;
    if (have < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno("ftruncate " + name);
    }
    if (size == 0) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "empty shared memory " + name);
    }
    std::byte* data = map_shared(fd, size);
    return std::unique_ptr<PosixSharedMemory>(new PosixSharedMemory(fd, data, size));
}

std::unique_ptr<PosixSharedMemory> PosixSharedMemory::open_existing(const std::string& name) {
    // Opening without O_CREAT first makes a missing object fail here instead of being created; the
    // second open then maps the object whole.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("shm_open " + name);
    ::close(fd);
    return create_or_open(name, 0);
}

void PosixSharedMemory::unlink(const std::string& name) { ::shm_unlink(name.c_str()); }

PosixSharedMemory::~PosixSharedMemory() { close(); }

void PosixSharedMemory::close() { unmap_and_close(fd_, data_, size_); }

}  // namespace krvn::platform

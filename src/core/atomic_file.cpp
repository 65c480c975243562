#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/process.h"

namespace fw {

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {

// A new file, never one that was there: a leftover of an earlier write would keep its own mode,
// and a planted symlink would lead the write elsewhere. Whatever is at path is unlinked (a
// symlink itself, never its target) and the file made afresh; a folder stays and fails.
int create_fresh(const std::filesystem::path& path, mode_t mode) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0 || errno != EEXIST || attempt == 2) return fd;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
}

}  // namespace

TemporaryFile::TemporaryFile(std::filesystem::path path, mode_t mode)
    : m_path(std::move(path)), m_fd(create_fresh(m_path, mode)) {}

TemporaryFile::~TemporaryFile() {
    if (m_fd.get() >= 0 && !m_committed) ::unlink(m_path.c_str());
}

Result<void> TemporaryFile::commit(const std::filesystem::path& destination) {
    while (::fsync(m_fd.get()) != 0) {
        if (errno != EINTR) return Error{errno_text(errno)};
    }
    if (::rename(m_path.c_str(), destination.c_str()) != 0) return Error{errno_text(errno)};
    m_committed = true;
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{errno_text(errno)};
        }
        if (n == 0) return Error{"failed to write whole buffer"};
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode) {
    TemporaryFile file(std::filesystem::path(path).concat(".tmp"), mode);
    if (file.get() < 0) return Error{errno_text(errno)};
    if (auto written = write_all(file.get(), bytes); !written) return written;
    return file.commit(path);
}

}  // namespace fw

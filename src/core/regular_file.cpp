#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/process.h"

namespace fw {

namespace {

FileError os_error(int error) { return FileError{error, errno_text(error)}; }

FileError not_regular(mode_t mode) {
    if (S_ISDIR(mode)) return os_error(EISDIR);
    return FileError{0, not_regular_file_text};
}

}  // namespace

Result<int, FileError> open_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return os_error(errno);
    // Opening a device can have effects of its own, and opening a named pipe waits for a
    // writer: look before opening.
    if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
    // The path may be replaced in between: open without waiting, and look again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    FileError failure;
    if (::fstat(fd, &info) != 0) {
        failure = os_error(errno);
    } else if (!S_ISREG(info.st_mode)) {
        failure = not_regular(info.st_mode);
    } else {
        // The flag only mattered for the open; reads of a regular file never wait anyway.
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return failure;
}

}  // namespace fw

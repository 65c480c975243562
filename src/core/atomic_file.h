// Files replaced whole: written beside their destination, flushed to the disk and renamed over
// it, so that a reader sees the old file or the new one and a failed write leaves neither a
// partial file nor a stray temporary.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace fw {

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A file created afresh at path (mode reduced by the file-creation mask; whatever was at path
// before, a symlink included, is replaced, never followed) and then moved over its destination.
// Until commit() moves it, the destructor takes it away again.
class TemporaryFile {
public:
    TemporaryFile(std::filesystem::path path, mode_t mode);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Negative when the file could not be created (errno tells why).
    int get() const { return m_fd.get(); }

    // Flushes the file to the disk and renames it over destination.
    Result<void> commit(const std::filesystem::path& destination);

private:
    std::filesystem::path m_path;
    FileDescriptor m_fd;
    bool m_committed = false;
};

// Writes every byte, across short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Replaces path with bytes through path + ".tmp", created with mode. The folder must exist.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode);

}  // namespace fw

#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/concat.h"
#include "core/config_home.h"
#include "core/log.h"
#include "core/process.h"
#include "core/regular_file.h"
#include "core/utf8.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A file written beside its destination and then moved over it. Until commit() moves it, the
// destructor takes it away again: a write that failed part way leaves no partial file behind.
class TemporaryFile {
public:
    TemporaryFile(fs::path path, mode_t mode)
        : m_path(std::move(path)),
          m_fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)) {}
    ~TemporaryFile() {
        if (m_fd.get() >= 0 && !m_committed) ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int get() const { return m_fd.get(); }

    // Flushes the file to the disk and renames it over destination.
    Result<void> commit(const fs::path& destination) {
        while (::fsync(m_fd.get()) != 0) {
            if (errno != EINTR) return Error{errno_text(errno)};
        }
        if (::rename(m_path.c_str(), destination.c_str()) != 0) return Error{errno_text(errno)};
        m_committed = true;
        return {};
    }

private:
    fs::path m_path;
    FileDescriptor m_fd;
    bool m_committed = false;
};

struct ReadFailure {
    int error = 0;  // errno, or 0 for text that is not UTF-8
    std::string text;
};

// Far above any real configuration; a larger file is refused rather than read into memory.
constexpr std::size_t config_size_limit = 32 * 1024 * 1024;
constexpr const char* too_large_text = "arquivo maior que 32 MiB";

Result<std::string, ReadFailure> read_text(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return ReadFailure{opened.error().error, std::move(opened.error().text)};
    FileDescriptor fd(*opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) > config_size_limit) {
        return ReadFailure{0, too_large_text};
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadFailure{errno, errno_text(errno)};
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > config_size_limit) {
            return ReadFailure{0, too_large_text};
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!valid_utf8(text)) return ReadFailure{0, "stream did not contain valid UTF-8"};
    return text;
}

std::string issue_text(const ConfigIssue& issue) {
    if (issue.page && issue.key) {
        return concat("página ", *issue.page + 1, ", tecla ", *issue.key + 1, ": ", issue.message);
    }
    if (issue.pot) return concat("Pot ", *issue.pot + 1, ": ", issue.message);
    return issue.message;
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

}  // namespace

Result<fs::path> config_file_path(std::string_view identifier) {
    auto base = config_home();
    if (!base) return base.error();
    return *base / identifier / "config.json";
}

fs::path temporary_path(const fs::path& config_path) {
    return fs::path(config_path).replace_extension("json.tmp");
}

fs::path backup_path(const fs::path& config_path) {
    return fs::path(config_path).replace_extension("json.bak");
}

LoadedConfig load_config(const fs::path& path) {
    std::string error;
    auto text = read_text(path);
    if (!text && text.error().error == ENOENT) {
        Config config = default_config();
        if (auto written = write_config_atomic(path, config); !written) {
            log_line(concat("não gravou a config padrão: ", written.error().text));
        }
        return {std::move(config), std::nullopt};
    }
    if (!text) {
        error = text.error().text;
    } else if (auto parsed = config_from_json(*text); !parsed) {
        error = parsed.error().text;
    } else if (auto valid = validate_config(*parsed); !valid) {
        error = issue_text(valid.error());
    } else {
        return {std::move(*parsed), std::nullopt};
    }
    Config fallback = default_config();
    fallback.setup_done = true;
    log_line(concat("config inválida em ", path.string(), ": ", error));
    return {std::move(fallback), std::move(error)};
}

Result<void> write_config_atomic(const fs::path& path, const Config& config) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return Error{ec.message()};
    }
    TemporaryFile file(temporary_path(path), 0666);
    if (file.get() < 0) return Error{errno_text(errno)};
    std::string bytes = config_to_pretty_json(config);
    if (auto written = write_all(file.get(), bytes); !written) return written;
    return file.commit(path);
}

Result<bool> backup_config(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened && opened.error().error == ENOENT) return false;
    if (!opened) return Error{std::move(opened.error().text)};
    FileDescriptor source(*opened);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return Error{errno_text(errno)};

    // Written beside the backup and moved over it, so that a failure leaves the previous one.
    TemporaryFile target(fs::path(backup_path(path)).concat(".tmp"), info.st_mode & 07777);
    if (target.get() < 0) return Error{errno_text(errno)};
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(source.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{errno_text(errno)};
        }
        if (n == 0) break;
        auto written = write_all(target.get(), std::string_view(buf, static_cast<std::size_t>(n)));
        if (!written) return written.error();
    }
    // The mode given to open is reduced by the file-creation mask; the copy keeps the source's.
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) return Error{errno_text(errno)};
    if (auto moved = target.commit(backup_path(path)); !moved) return moved.error();
    return true;
}

}  // namespace fw

/*
 * Loads and saves the configuration file under the config home. load_config reads the file as
 * size-limited UTF-8 text, parses it and validates it. A missing file is replaced by a default
 * that is also written to disk, and any other failure gives a default together with the error
 * text. Writes go to a temporary file that is committed over the target, and backup_config copies
 * the current file to the .json.bak path through its own temporary file.
 */
#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/atomic_file.h"
#include "core/concat.h"
#include "core/config_home.h"
#include "core/log.h"
#include "core/process.h"
#include "core/regular_file.h"
#include "core/utf8.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

// Keeping the errno lets load_config tell a missing file (ENOENT) apart from every other failure.
struct ReadFailure {
    int error = 0;  // errno, or 0 for text that is not UTF-8
    std::string text;
};

// Far above any real configuration; a larger file is refused rather than read into memory.
constexpr std::size_t config_size_limit = 32 * 1024 * 1024;
constexpr const char* too_large_text = "arquivo maior que 32 MiB";

// The fstat check refuses an oversized file before reading it. If fstat fails, that check is
// skipped, and the limit inside the loop still applies.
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
    // Invalid text is refused before parsing, with error 0, so it takes the fallback path rather
    // than the missing-file path.
    if (!valid_utf8(text)) return ReadFailure{0, "stream did not contain valid UTF-8"};
    return text;
}

// Stored positions count from 0 and are shown counting from 1. For example, page 0, key 3 becomes
// "página 1, tecla 4: " followed by the message. A key needs both page and key set; otherwise pot
// is tried, and failing both, only the message is used.
std::string issue_text(const ConfigIssue& issue) {
    if (issue.page && issue.key) {
        return concat("página ", *issue.page + 1, ", tecla ", *issue.key + 1, ": ", issue.message);
    }
    if (issue.pot) return concat("Pot ", *issue.pot + 1, ": ", issue.message);
    return issue.message;
}

}  // namespace

Result<fs::path> config_file_path(std::string_view identifier) {
    auto base = config_home();
    if (!base) return base.error();
    return *base / identifier / "config.json";
}

// For example, config.json becomes config.json.tmp.
fs::path temporary_path(const fs::path& config_path) {
    return fs::path(config_path).replace_extension("json.tmp");
}

fs::path backup_path(const fs::path& config_path) {
    return fs::path(config_path).replace_extension("json.bak");
}

LoadedConfig load_config(const fs::path& path) {
    std::string error;
    auto text = read_text(path);
    // Only a missing file gets the default written, so an unreadable existing file is never
    // overwritten. A failed write is only logged, and the default is still returned.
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
    // Set to true whatever default_config() gave.
    fallback.setup_done = true;
    log_line(concat("config inválida em ", path.string(), ": ", error));
    return {std::move(fallback), std::move(error)};
}

// Parent directories are created first so the temporary file can be opened beside the target.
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

// Returns false when there is no file to back up, and true after the copy is committed.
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

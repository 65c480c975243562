/*
 * Keeps the install's files under the user's configuration home: a one-line record holding the
 * owner's random token, a pending-removal name, a lock file, and the PipeWire drop-in, with all
 * paths laid out by virtual_mic_paths. The lock is an flock on a read-only descriptor, polled
 * until a deadline or a stop flag, and holding the returned VirtualMicLock keeps any other process
 * from taking it. Files are written with write_file_atomically and read with a size cap. Every
 * failure becomes a VirtualMicFailure with a short user text that shows the path under ~ and a log
 * detail that gives the full path and the errno text.
 */
#include "platform/linux/virtual_mic/virtual_mic_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/atomic_file.h"
#include "core/config_home.h"
#include "core/process.h"
#include "core/regular_file.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

// read_virtual_mic_owner and virtual_mic_record_text must agree on this prefix.
constexpr std::string_view OWNER_PREFIX = "ferrowave.owner=";
// The 16 bytes become 32 lowercase hex characters.
constexpr std::size_t TOKEN_BYTES = 16;
// A record is one short line; anything longer is not one of ours.
constexpr std::size_t RECORD_LIMIT = 256;

VirtualMicFailure cannot(std::string_view what, const fs::path& path, int error) {
    return {std::string(what) + " " + shown_path(path), path.string() + ": " + errno_text(error)};
}

VirtualMicFailure cannot_write(const fs::path& path, int error) {
    return cannot("não consegui gravar", path, error);
}

// Accepts exactly 32 characters from 0-9 and a-f, the form new_virtual_mic_owner writes; uppercase
// hex is rejected.
bool is_token(std::string_view text) {
    if (text.size() != 2 * TOKEN_BYTES) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Up to limit bytes of a regular file; ENOENT in the error when there is none.
Result<std::string, FileError> read_small(const fs::path& path, std::size_t limit) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened.error());
    FileDescriptor fd(*opened);
    // A file longer than limit yields exactly limit bytes rather than an error, and callers detect
    // this by comparing the text.
    std::string text(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd.get(), text.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileError{errno, errno_text(errno)};
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

}  // namespace

// getrandom may return fewer bytes than asked, so the loop keeps asking until the buffer is full;
// it gives up on a zero return or on any error other than EINTR.
VirtualMicOwner new_virtual_mic_owner() {
    unsigned char bytes[TOKEN_BYTES] = {};
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    // Any shortfall replaces all 16 bytes, not just the missing ones. Each byte is the top 8 bits
    // of a multiply-add state seeded from the clock and the process id.
    if (have < sizeof bytes) {
        // The token only has to differ from other installs', not to be secret.
        auto mix = static_cast<unsigned long long>(
                       std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<unsigned long long>(::getpid()) << 40);
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    // Each byte becomes two digits, high nibble first, so 0xa5 gives "a5".
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 0xf];
    }
    return {token};
}

// The record, the pending-removal name and the lock sit in the app's own folder, while the drop-in
// goes into pipewire-pulse.conf.d under the same configuration home.
Result<VirtualMicPaths> virtual_mic_paths() {
    auto home = config_home();
    if (!home) return home.error();
    VirtualMicPaths paths;
    paths.folder = *home / APP_IDENTIFIER;
    paths.record = paths.folder / "virtual-mic";
    paths.pending = paths.folder / "virtual-mic.removing";
    paths.lock = paths.folder / "virtual-mic.lock";
    paths.drop_in = *home / "pipewire" / "pipewire-pulse.conf.d" / "ferrowave-mic.conf";
    return paths;
}

Result<fs::path> virtual_mic_state_file() {
    auto paths = virtual_mic_paths();
    if (!paths) return paths.error();
    return paths->record;
}

Result<fs::path> virtual_mic_drop_in() {
    auto paths = virtual_mic_paths();
    if (!paths) return paths.error();
    return paths->drop_in;
}

// With HOME=/home/u, /home/u/.config/x is shown as ~/.config/x, while /etc/x gives ../../etc/x,
// starts with "..", and keeps its full path. An unset or relative HOME also keeps the full path.
std::string shown_path(const fs::path& path) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return path.string();
    const fs::path base = fs::path(home).lexically_normal();
    const fs::path relative = path.lexically_normal().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return path.string();
    return "~/" + relative.string();
}

VirtualMicResult<VirtualMicLock> VirtualMicLock::take(const VirtualMicPaths& paths,
                                                      std::chrono::milliseconds limit,
                                                      const std::atomic<bool>* stop) {
    std::error_code ec;
    // The folder has to exist before the lock file can be created in it; O_NOFOLLOW refuses a
    // symlink at the lock path.
    fs::create_directories(paths.folder, ec);
    if (ec) return cannot_write(paths.folder, ec.value());
    // Read-only is enough for flock, and lets a removal lock a folder it cannot write to.
    const int fd = ::open(paths.lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return cannot_write(paths.lock, errno);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // flock cannot wait a bounded time: ask again until the holder is done.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const bool stopping = stop && stop->load();
        if ((error != EWOULDBLOCK && error != EINTR) || stopping ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            if (error != EWOULDBLOCK && error != EINTR) return cannot_write(paths.lock, error);
            return VirtualMicFailure{"outro programa está instalando ou removendo o mic virtual",
                                     paths.lock.string() + ": trancado"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return VirtualMicLock(fd);
}

// Closing the descriptor releases the flock.
VirtualMicLock::~VirtualMicLock() {
    if (m_fd >= 0) ::close(m_fd);
}

void remove_virtual_mic_leftovers(const VirtualMicPaths& paths) {
    // The temporary names write_file_atomically uses; unlink never takes a folder.
    for (const fs::path& path : {paths.record, paths.drop_in}) {
        (void)::unlink(fs::path(path).concat(".tmp").c_str());
    }
}

// A missing file means no install (an empty optional), and any other read error is a failure. The
// prefix plus a valid token, with at most one trailing newline, gives that owner; any other
// content gives an owner with an empty token.
VirtualMicResult<std::optional<VirtualMicOwner>> read_virtual_mic_owner(const fs::path& path) {
    auto text = read_small(path, RECORD_LIMIT);
    if (!text && text.error().error == ENOENT) return std::optional<VirtualMicOwner>();
    if (!text)
        return VirtualMicFailure{"não consegui ler " + shown_path(path),
                                 path.string() + ": " + text.error().text};
    std::string_view line(*text);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.starts_with(OWNER_PREFIX) && is_token(line.substr(OWNER_PREFIX.size()))) {
        return std::optional<VirtualMicOwner>(
            VirtualMicOwner{std::string(line.substr(OWNER_PREFIX.size()))});
    }
    // Earlier versions recorded the install without a token.
    return std::optional<VirtualMicOwner>(VirtualMicOwner{});
}

VirtualMicResult<> write_virtual_mic_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    // Missing parent folders are created first, which the drop-in's folder may need.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return cannot_write(path.parent_path(), ec.value());
    auto written = write_file_atomically(path, text, 0666);
    if (!written) {
        return VirtualMicFailure{"não consegui gravar " + shown_path(path),
                                 path.string() + ": " + written.error().text};
    }
    return {};
}

// Reading one byte past the text's length means a file that only begins with text reads longer and
// compares unequal; a read error counts as not holding it.
bool virtual_mic_file_holds(const fs::path& path, const std::string& text) {
    auto held = read_small(path, text.size() + 1);
    return held && *held == text;
}

VirtualMicResult<> remove_virtual_mic_file(const fs::path& path) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return cannot("não consegui apagar", path, errno);
    }
    return {};
}

VirtualMicResult<> move_virtual_mic_file(const fs::path& from, const fs::path& to) {
    // rename replaces to when it already exists.
    if (::rename(from.c_str(), to.c_str()) != 0) return cannot("não consegui apagar", from, errno);
    return {};
}

// The exact line that read_virtual_mic_owner accepts back, trailing newline included.
std::string virtual_mic_record_text(const VirtualMicOwner& owner) {
    return std::string(OWNER_PREFIX) + owner.token + "\n";
}

}  // namespace fw

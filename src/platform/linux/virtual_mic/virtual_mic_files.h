// The virtual microphone's files in the user's configuration folder: the record of what was
// installed, the record of a removal the audio server has not finished, PipeWire's drop-in,
// and the lock that lets one install or removal run at a time for the user.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace fw {

// A failure as the settings card shows it, with the system's own words for the log.
struct VirtualMicFailure {
    std::string text;
    std::string detail;
};

template <class T = void>
using VirtualMicResult = Result<T, VirtualMicFailure>;

// Whose devices a record stands for: the token the install put into the devices' arguments,
// or, empty, the devices an earlier version made without one.
struct VirtualMicOwner {
    std::string token;
    bool operator==(const VirtualMicOwner&) const = default;
};

// A fresh random token.
VirtualMicOwner new_virtual_mic_owner();

struct VirtualMicPaths {
    std::filesystem::path folder;   // the program's configuration folder
    std::filesystem::path record;   // what is installed
    std::filesystem::path pending;  // what a removal still has to unload
    std::filesystem::path lock;
    std::filesystem::path drop_in;  // PipeWire's PulseAudio server loads the device at its start
};

// Under the configuration folder of the moment.
Result<VirtualMicPaths> virtual_mic_paths();
Result<std::filesystem::path> virtual_mic_state_file();
Result<std::filesystem::path> virtual_mic_drop_in();

// path as the user knows it: "~/..." under the home folder.
std::string shown_path(const std::filesystem::path& path);

// Held while one install or removal runs; other processes (and other holders in this one)
// wait for it. Released on destruction.
class VirtualMicLock {
public:
    // Creates the configuration folder when it is missing. Waits at most limit, or until stop.
    static VirtualMicResult<VirtualMicLock> take(const VirtualMicPaths& paths,
                                                 std::chrono::milliseconds limit,
                                                 const std::atomic<bool>* stop = nullptr);
    VirtualMicLock(VirtualMicLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    VirtualMicLock& operator=(VirtualMicLock&&) = delete;
    VirtualMicLock(const VirtualMicLock&) = delete;
    ~VirtualMicLock();

private:
    explicit VirtualMicLock(int fd) : m_fd(fd) {}
    int m_fd;
};

// With the lock held: removes the temporary files a killed install or removal left.
void remove_virtual_mic_leftovers(const VirtualMicPaths& paths);

// The owner a record (or a pending removal) names; none when there is no such file.
VirtualMicResult<std::optional<VirtualMicOwner>> read_virtual_mic_owner(
    const std::filesystem::path& path);

// Replaces path with text, flushed to the disk.
VirtualMicResult<> write_virtual_mic_file(const std::filesystem::path& path,
                                          const std::string& text);
// Whether path holds exactly text.
bool virtual_mic_file_holds(const std::filesystem::path& path, const std::string& text);
// Deletes path; a missing file is no failure.
VirtualMicResult<> remove_virtual_mic_file(const std::filesystem::path& path);
// Renames from over to in one step.
VirtualMicResult<> move_virtual_mic_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// The record's text for owner.
std::string virtual_mic_record_text(const VirtualMicOwner& owner);

}  // namespace fw

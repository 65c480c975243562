/*
 * FakeSerialBus maps paths to shared FakeDevice objects; open logs each attempt, checks denial and
 * existence, then wraps the device in a new FakeSerialPort. Every port on one device shares its
 * mutex, read script, written bytes, handle count and scripted failures. The condition variable is
 * notified on writes and on closing a handle, which lets wait_for_written and
 * wait_for_open_handles block test threads. read_some takes one scripted answer only when its
 * leftover buffer is empty and serves a Data answer across several calls.
 */
#include "platform/fakes/fake_serial_bus.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fw {

void FakeDevice::script_reads(std::vector<FakeRead> reads) {
    std::lock_guard lock(m_mutex);
    // Appends after any answers still queued, so scripts from several calls run in order.
    for (auto& read : reads) m_reads.push_back(std::move(read));
}

void FakeDevice::fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_write_error = std::move(text);
}

void FakeDevice::cut_next_write(std::size_t keep, std::string text) {
    std::lock_guard lock(m_mutex);
    // Only one cut is pending at a time; a second call before a write replaces the first.
    m_write_cut.emplace(keep, std::move(text));
}

void FakeDevice::fail_dtr(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_dtr_error = std::move(text);
}

void FakeDevice::fail_duplicate(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_duplicate_error = std::move(text);
}

std::string FakeDevice::written() {
    std::lock_guard lock(m_mutex);
    return m_written;
}

std::size_t FakeDevice::write_calls() {
    std::lock_guard lock(m_mutex);
    return m_write_calls;
}

bool FakeDevice::dtr_asserted() {
    std::lock_guard lock(m_mutex);
    return m_dtr;
}

std::size_t FakeDevice::open_handles() {
    std::lock_guard lock(m_mutex);
    return m_open_handles;
}

std::vector<std::chrono::milliseconds> FakeDevice::timeouts_set() {
    std::lock_guard lock(m_mutex);
    return m_timeouts_set;
}

// The predicate is checked first, so this returns true at once if the bytes are already in the
// log; it then wakes on every write or closed handle.
bool FakeDevice::wait_for_written(std::string_view bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_written.find(bytes) != std::string::npos; });
}

bool FakeDevice::wait_for_open_handles(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_open_handles == count; });
}

FakeSerialPort::FakeSerialPort(std::shared_ptr<FakeDevice> device,
                               std::chrono::milliseconds timeout)
    : m_device(std::move(device)), m_timeout(timeout) {
    // Both open and duplicate create ports through here, so each live handle is counted once.
    std::lock_guard lock(m_device->m_mutex);
    ++m_device->m_open_handles;
}

FakeSerialPort::~FakeSerialPort() {
    {
        std::lock_guard lock(m_device->m_mutex);
        --m_device->m_open_handles;
    }
    // Notified after the lock is released, so a waiter in wait_for_open_handles can take the mutex
    // at once.
    m_device->m_changed.notify_all();
}

Result<std::size_t, SerialError> FakeSerialPort::read_some(std::span<char> into) {
    // A new scripted answer is taken only when the previous Data bytes are used up.
    if (m_pending.empty()) {
        // Default kind is End, so with an empty script this read returns zero bytes.
        FakeRead read;
        {
            std::lock_guard lock(m_device->m_mutex);
            if (!m_device->m_reads.empty()) {
                read = std::move(m_device->m_reads.front());
                m_device->m_reads.pop_front();
            }
        }
        // The hook runs unlocked: it may script the device or touch the port slot.
        if (read.before) read.before();
        switch (read.kind) {
            case FakeRead::Kind::Data:
                // A Data answer with no bytes falls through and also returns zero, like End.
                m_pending = std::move(read.bytes);
                break;
            case FakeRead::Kind::TimedOut:
                return SerialError{SerialErrorKind::TimedOut, "tempo esgotado"};
            case FakeRead::Kind::Error:
                return SerialError{SerialErrorKind::Other, std::move(read.bytes)};
            case FakeRead::Kind::End:
                return std::size_t{0};
        }
    }
    // Example: pending "abcdef" and a 4-byte buffer copy "abcd"; the next call returns "ef"
    // without touching the script.
    const std::size_t count = std::min(into.size(), m_pending.size());
    std::memcpy(into.data(), m_pending.data(), count);
    m_pending.erase(0, count);
    return count;
}

Result<void, SerialError> FakeSerialPort::write_all(std::string_view bytes) {
    std::lock_guard lock(m_device->m_mutex);
    ++m_device->m_write_calls;
    // The call is counted even when it fails; a standing write error wins over a pending cut,
    // which stays queued.
    if (m_device->m_write_error)
        return SerialError{SerialErrorKind::Other, *m_device->m_write_error};
    // exchange clears the cut, so exactly one write is shortened. Example: keep 3 on "hello"
    // appends "hel" and reports 3 bytes kept with a TimedOut error.
    if (auto cut = std::exchange(m_device->m_write_cut, std::nullopt)) {
        const std::size_t kept = std::min(cut->first, bytes.size());
        m_device->m_written.append(bytes.substr(0, kept));
        m_device->m_changed.notify_all();
        return SerialError{SerialErrorKind::TimedOut, std::move(cut->second), kept};
    }
    m_device->m_written.append(bytes);
    m_device->m_changed.notify_all();
    return {};
}

Result<void> FakeSerialPort::assert_dtr() {
    std::lock_guard lock(m_device->m_mutex);
    if (m_device->m_dtr_error) return Error{*m_device->m_dtr_error};
    m_device->m_dtr = true;
    return {};
}

Result<std::unique_ptr<SerialPort>> FakeSerialPort::duplicate() {
    {
        std::lock_guard lock(m_device->m_mutex);
        if (m_device->m_duplicate_error) return Error{*m_device->m_duplicate_error};
    }
    // The new handle shares the device and takes this port's current timeout, not the one it was
    // opened with.
    return std::unique_ptr<SerialPort>(std::make_unique<FakeSerialPort>(m_device, m_timeout));
}

Result<void> FakeSerialPort::set_timeout(std::chrono::milliseconds timeout) {
    // The port's own timeout changes; the device logs every value across all its ports.
    m_timeout = timeout;
    std::lock_guard lock(m_device->m_mutex);
    m_device->m_timeouts_set.push_back(timeout);
    return {};
}

void FakeSerialBus::set_ports(std::vector<SerialPortInfo> ports) {
    std::lock_guard lock(m_mutex);
    m_ports = std::move(ports);
}

void FakeSerialBus::fail_listing(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_list_error = std::move(text);
}

std::shared_ptr<FakeDevice> FakeSerialBus::add_device(const std::string& path) {
    std::lock_guard lock(m_mutex);
    auto device = std::make_shared<FakeDevice>();
    // Replaces any device already at path; ports opened before keep the old device through their
    // shared pointer.
    m_devices[path] = device;
    return device;
}

void FakeSerialBus::remove_device(const std::string& path) {
    std::lock_guard lock(m_mutex);
    // Open ports keep the device alive; only later opens of path fail.
    m_devices.erase(path);
}

void FakeSerialBus::deny_open(const std::string& path, std::optional<std::string> text,
                              SerialErrorKind kind) {
    std::lock_guard lock(m_mutex);
    if (text) {
        // Replaces any earlier denial of the same path.
        m_denied.insert_or_assign(path, SerialError{kind, std::move(*text)});
    } else {
        m_denied.erase(path);
    }
}

std::vector<FakeOpen> FakeSerialBus::opens() {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

std::size_t FakeSerialBus::list_calls() {
    std::lock_guard lock(m_mutex);
    return m_list_calls;
}

Result<std::vector<SerialPortInfo>> FakeSerialBus::list_ports() {
    std::lock_guard lock(m_mutex);
    ++m_list_calls;
    if (m_list_error) return Error{*m_list_error};
    return m_ports;
}

Result<std::unique_ptr<SerialPort>, SerialError> FakeSerialBus::open(
    const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) {
    std::shared_ptr<FakeDevice> device;
    {
        std::lock_guard lock(m_mutex);
        // Logged before any check, so refused and missing-path opens show up in opens() too.
        m_opens.push_back({path, baud, timeout});
        // A denial wins even when a device exists at path.
        if (auto denied = m_denied.find(path); denied != m_denied.end()) {
            return denied->second;
        }
        auto found = m_devices.find(path);
        if (found == m_devices.end()) {
            return SerialError{SerialErrorKind::Other, "No such file or directory"};
        }
        device = found->second;
    }
    // The port is built outside the bus lock; its constructor takes only the device's mutex.
    return std::unique_ptr<SerialPort>(std::make_unique<FakeSerialPort>(device, timeout));
}

}  // namespace fw

// In-memory serial bus for tests: a scripted port listing and scripted ports. Never sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial_bus.h"

namespace fw {

// One scripted answer of read_some. An exhausted script reads as end of data.
struct FakeRead {
    enum class Kind { Data, TimedOut, Error, End };
    Kind kind = Kind::End;
    std::string bytes;             // Data: the bytes; Error: the error text
    std::function<void()> before;  // runs on the reading thread before the answer

    static FakeRead data(std::string bytes) { return {Kind::Data, std::move(bytes), {}}; }
    static FakeRead timed_out() { return {Kind::TimedOut, {}, {}}; }
    static FakeRead error(std::string text) { return {Kind::Error, std::move(text), {}}; }
    static FakeRead end() { return {Kind::End, {}, {}}; }
    FakeRead then_before(std::function<void()> fn) && {
        before = std::move(fn);
        return std::move(*this);
    }
};

// The device behind one path, shared by every handle opened on it. Thread-safe.
class FakeDevice {
public:
    void script_reads(std::vector<FakeRead> reads);
    // From now on every write fails with text (nullopt: writes succeed again).
    void fail_writes(std::optional<std::string> text);
    // The next write takes only its first `keep` bytes and then fails with text, as a deck
    // that stops reading mid-line makes it fail.
    void cut_next_write(std::size_t keep, std::string text);
    void fail_dtr(std::optional<std::string> text);
    void fail_duplicate(std::optional<std::string> text);

    std::string written();
    std::size_t write_calls();
    bool dtr_asserted();
    std::size_t open_handles();
    // Every timeout given to set_timeout, in order.
    std::vector<std::chrono::milliseconds> timeouts_set();

    // Wait, for tests that run the reader and writer on threads; false on timeout.
    bool wait_for_written(std::string_view bytes, std::chrono::milliseconds timeout);
    bool wait_for_open_handles(std::size_t count, std::chrono::milliseconds timeout);

private:
    friend class FakeSerialPort;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FakeRead> m_reads;
    std::optional<std::string> m_write_error;
    std::optional<std::pair<std::size_t, std::string>> m_write_cut;
    std::optional<std::string> m_dtr_error;
    std::optional<std::string> m_duplicate_error;
    std::string m_written;
    std::size_t m_write_calls = 0;
    bool m_dtr = false;
    std::size_t m_open_handles = 0;
    std::vector<std::chrono::milliseconds> m_timeouts_set;
};

class FakeSerialPort final : public SerialPort {
public:
    FakeSerialPort(std::shared_ptr<FakeDevice> device, std::chrono::milliseconds timeout);
    ~FakeSerialPort() override;
    Result<std::size_t, SerialError> read_some(std::span<char> into) override;
    Result<void, SerialError> write_all(std::string_view bytes) override;
    Result<void> assert_dtr() override;
    Result<std::unique_ptr<SerialPort>> duplicate() override;
    Result<void> set_timeout(std::chrono::milliseconds timeout) override;

    std::chrono::milliseconds timeout() const { return m_timeout; }

private:
    std::shared_ptr<FakeDevice> m_device;
    std::chrono::milliseconds m_timeout;
    // Bytes of a Data answer that did not fit the caller's buffer.
    std::string m_pending;
};

struct FakeOpen {
    std::string path;
    std::uint32_t baud = 0;
    std::chrono::milliseconds timeout{0};
};

class FakeSerialBus final : public SerialBus {
public:
    void set_ports(std::vector<SerialPortInfo> ports);
    void fail_listing(std::optional<std::string> text);
    // Makes path openable; the returned device scripts and records what happens on it.
    std::shared_ptr<FakeDevice> add_device(const std::string& path);
    void remove_device(const std::string& path);
    // Opening path is refused with text, for lack of permission or as kind says (nullopt:
    // allowed again).
    void deny_open(const std::string& path, std::optional<std::string> text,
                   SerialErrorKind kind = SerialErrorKind::PermissionDenied);

    std::vector<FakeOpen> opens();
    std::size_t list_calls();

    Result<std::vector<SerialPortInfo>> list_ports() override;
    Result<std::unique_ptr<SerialPort>, SerialError> open(
        const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) override;

private:
    std::mutex m_mutex;
    std::vector<SerialPortInfo> m_ports;
    std::optional<std::string> m_list_error;
    std::map<std::string, std::shared_ptr<FakeDevice>> m_devices;
    std::map<std::string, SerialError> m_denied;
    std::vector<FakeOpen> m_opens;
    std::size_t m_list_calls = 0;
};

}  // namespace fw

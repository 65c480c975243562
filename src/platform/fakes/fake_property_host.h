// In-memory PropertyHost for tests: a property table, injectable failures, recorded writes and
// listeners that fire on changes. Thread-safe; listeners are called without the table's lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/property_host.h"

namespace fw {

using PropertyValue = std::variant<std::uint32_t, float, std::optional<std::string>>;

enum class PropertyCall { Get, Set, IsSettable, AddListener, RemoveListener };

class FakePropertyHost final : public PropertyHost {
public:
    struct Write {
        AudioObjectId object = 0;
        PropertyAddress address;
        PropertyValue value;
        std::int32_t status = 0;
        bool operator==(const Write&) const = default;
    };
    struct Registration {
        AudioObjectId object = 0;
        PropertyAddress address;
        PropertyListenerProc proc = nullptr;
        void* context = nullptr;
        bool operator==(const Registration&) const = default;
    };

    // Puts a property in the table without notifying anyone.
    void set_property(AudioObjectId object, const PropertyAddress& address, PropertyValue value,
                      bool settable = true);
    void erase_property(AudioObjectId object, const PropertyAddress& address);
    std::optional<PropertyValue> property(AudioObjectId object,
                                          const PropertyAddress& address) const;
    // Changes a property as the system would and calls its listeners.
    void change(AudioObjectId object, const PropertyAddress& address, PropertyValue value);
    // Calls the listeners registered for (object, address).
    void fire(AudioObjectId object, const PropertyAddress& address);

    // Every later call of that kind on (object, selector) fails with status until cleared.
    void fail(PropertyCall call, AudioObjectId object, std::uint32_t selector, std::int32_t status);
    void clear_failures();

    // Every write attempt, in order, with the status it got.
    std::vector<Write> writes() const;
    void clear_writes();
    std::vector<Registration> listeners() const;
    // Each call of fn sees the write just recorded (benchmarks time the write with it).
    void set_write_observer(std::function<void(const Write&)> fn);

    bool has(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<bool> is_settable(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<std::uint32_t> get_u32(AudioObjectId object,
                                          const PropertyAddress& address) override;
    PropertyResult<float> get_f32(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<std::optional<std::string>> get_string(AudioObjectId object,
                                                          const PropertyAddress& address) override;
    PropertyResult<void> set_u32(AudioObjectId object, const PropertyAddress& address,
                                 std::uint32_t value) override;
    PropertyResult<void> set_f32(AudioObjectId object, const PropertyAddress& address,
                                 float value) override;
    PropertyResult<void> add_listener(AudioObjectId object, const PropertyAddress& address,
                                      PropertyListenerProc proc, void* context) override;
    PropertyResult<void> remove_listener(AudioObjectId object, const PropertyAddress& address,
                                         PropertyListenerProc proc, void* context) override;

private:
    using Key = std::tuple<AudioObjectId, std::uint32_t, std::uint32_t, std::uint32_t>;
    struct Entry {
        PropertyValue value;
        bool settable = true;
    };

    static Key key(AudioObjectId object, const PropertyAddress& address);
    std::optional<std::int32_t> failure_locked(PropertyCall call, AudioObjectId object,
                                               std::uint32_t selector) const;
    template <class T>
    PropertyResult<T> get(AudioObjectId object, const PropertyAddress& address);
    PropertyResult<void> set(AudioObjectId object, const PropertyAddress& address,
                             PropertyValue value);

    mutable std::mutex m_mutex;
    std::map<Key, Entry> m_table;
    std::map<std::tuple<PropertyCall, AudioObjectId, std::uint32_t>, std::int32_t> m_failures;
    std::vector<Write> m_writes;
    std::vector<Registration> m_listeners;
    std::function<void(const Write&)> m_write_observer;
};

}  // namespace fw

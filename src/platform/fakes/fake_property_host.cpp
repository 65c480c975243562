/*
 * Keeps each property in a map keyed by object plus the address's selector, scope and element,
 * with a settable flag. Injected failures are keyed only by call kind, object and selector, so one
 * failure covers every scope and element of that selector, and it is checked before the table. set
 * logs every attempt with its status, hands it to the write observer and fires listeners only when
 * the stored value really changed. fire copies matching registrations under the lock and calls
 * them after releasing it, so a listener may call back into the host.
 */
#include "platform/fakes/fake_property_host.h"

#include <algorithm>
#include <utility>

namespace fw {

FakePropertyHost::Key FakePropertyHost::key(AudioObjectId object, const PropertyAddress& address) {
    return {object, address.selector, address.scope, address.element};
}

void FakePropertyHost::set_property(AudioObjectId object, const PropertyAddress& address,
                                    PropertyValue value, bool settable) {
    std::lock_guard lock(m_mutex);
    // Overwrites both value and settable flag of an existing entry and notifies no listener.
    m_table[key(object, address)] = Entry{std::move(value), settable};
}

void FakePropertyHost::erase_property(AudioObjectId object, const PropertyAddress& address) {
    std::lock_guard lock(m_mutex);
    m_table.erase(key(object, address));
}

std::optional<PropertyValue> FakePropertyHost::property(AudioObjectId object,
                                                        const PropertyAddress& address) const {
    std::lock_guard lock(m_mutex);
    auto it = m_table.find(key(object, address));
    if (it == m_table.end()) return std::nullopt;
    return it->second.value;
}

void FakePropertyHost::change(AudioObjectId object, const PropertyAddress& address,
                              PropertyValue value) {
    {
        std::lock_guard lock(m_mutex);
        // operator[] creates a missing property, with settable true from Entry's default, so
        // change also works on a property never set.
        auto& entry = m_table[key(object, address)];
        entry.value = std::move(value);
    }
    // Fires even when the new value equals the old one, unlike set.
    fire(object, address);
}

void FakePropertyHost::fire(AudioObjectId object, const PropertyAddress& address) {
    std::vector<Registration> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const Registration& r : m_listeners) {
            if (r.object == object && r.address == address) targets.push_back(r);
        }
    }
    // Each listener gets a count of one and a pointer to its own registration's address; a
    // listener removed while this loop runs is still called, since the copy was taken first.
    for (const Registration& r : targets) r.proc(object, 1, &r.address, r.context);
}

void FakePropertyHost::fail(PropertyCall call, AudioObjectId object, std::uint32_t selector,
                            std::int32_t status) {
    std::lock_guard lock(m_mutex);
    // A later call for the same (call, object, selector) replaces the earlier status.
    m_failures[{call, object, selector}] = status;
}

void FakePropertyHost::clear_failures() {
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

std::vector<FakePropertyHost::Write> FakePropertyHost::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void FakePropertyHost::clear_writes() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

std::vector<FakePropertyHost::Registration> FakePropertyHost::listeners() const {
    std::lock_guard lock(m_mutex);
    return m_listeners;
}

void FakePropertyHost::set_write_observer(std::function<void(const Write&)> fn) {
    std::lock_guard lock(m_mutex);
    m_write_observer = std::move(fn);
}

// Callers must already hold m_mutex; it does not lock.
std::optional<std::int32_t> FakePropertyHost::failure_locked(PropertyCall call,
                                                             AudioObjectId object,
                                                             std::uint32_t selector) const {
    auto it = m_failures.find({call, object, selector});
    if (it == m_failures.end()) return std::nullopt;
    return it->second;
}

bool FakePropertyHost::has(AudioObjectId object, const PropertyAddress& address) {
    std::lock_guard lock(m_mutex);
    return m_table.count(key(object, address)) != 0;
}

PropertyResult<bool> FakePropertyHost::is_settable(AudioObjectId object,
                                                   const PropertyAddress& address) {
    std::lock_guard lock(m_mutex);
    if (auto status = failure_locked(PropertyCall::IsSettable, object, address.selector)) {
        return PropertyError{*status};
    }
    auto it = m_table.find(key(object, address));
    // An injected failure wins over a missing entry, so a test can force a status even for an
    // unknown property.
    if (it == m_table.end()) return PropertyError{property_status::unknown_property};
    return it->second.settable;
}

template <class T>
PropertyResult<T> FakePropertyHost::get(AudioObjectId object, const PropertyAddress& address) {
    std::lock_guard lock(m_mutex);
    if (auto status = failure_locked(PropertyCall::Get, object, address.selector)) {
        return PropertyError{*status};
    }
    auto it = m_table.find(key(object, address));
    if (it == m_table.end()) return PropertyError{property_status::unknown_property};
    // The variant type decides the answer: get_f32 on a property stored as uint32 fails with
    // bad_size rather than converting.
    const T* value = std::get_if<T>(&it->second.value);
    if (!value) return PropertyError{property_status::bad_size};
    return *value;
}

PropertyResult<std::uint32_t> FakePropertyHost::get_u32(AudioObjectId object,
                                                        const PropertyAddress& address) {
    return get<std::uint32_t>(object, address);
}

PropertyResult<float> FakePropertyHost::get_f32(AudioObjectId object,
                                                const PropertyAddress& address) {
    return get<float>(object, address);
}

PropertyResult<std::optional<std::string>> FakePropertyHost::get_string(
    AudioObjectId object, const PropertyAddress& address) {
    return get<std::optional<std::string>>(object, address);
}

PropertyResult<void> FakePropertyHost::set(AudioObjectId object, const PropertyAddress& address,
                                           PropertyValue value) {
    std::int32_t status = property_status::ok;
    bool changed = false;
    std::function<void(const Write&)> observer;
    // Built before the checks so that every attempt, failed or not, is logged; status is filled in
    // below.
    Write write{object, address, value, 0};
    {
        std::lock_guard lock(m_mutex);
        auto it = m_table.find(key(object, address));
        // Order of checks: injected failure, missing property, type mismatch, not settable; the
        // first that applies sets the status and the table is left untouched.
        if (auto failure = failure_locked(PropertyCall::Set, object, address.selector)) {
            status = *failure;
        } else if (it == m_table.end()) {
            status = property_status::unknown_property;
        } else if (it->second.value.index() != value.index()) {
            status = property_status::bad_size;
        } else if (!it->second.settable) {
            status = property_status::illegal_operation;
        } else {
            // Writing the value already stored succeeds and is logged but fires no listener.
            changed = it->second.value != value;
            it->second.value = std::move(value);
        }
        write.status = status;
        // write still holds its own copy of the value, so the move below does not empty it.
        m_writes.push_back(write);
        // The observer is copied under the lock and called after it is released, so it may read
        // writes() without deadlock.
        observer = m_write_observer;
    }
    if (observer) observer(write);
    // Like the system, a write that changes the value notifies the listeners.
    if (changed) fire(object, address);
    if (status != property_status::ok) return PropertyError{status};
    return {};
}

PropertyResult<void> FakePropertyHost::set_u32(AudioObjectId object, const PropertyAddress& address,
                                               std::uint32_t value) {
    return set(object, address, value);
}

PropertyResult<void> FakePropertyHost::set_f32(AudioObjectId object, const PropertyAddress& address,
                                               float value) {
    return set(object, address, value);
}

PropertyResult<void> FakePropertyHost::add_listener(AudioObjectId object,
                                                    const PropertyAddress& address,
                                                    PropertyListenerProc proc, void* context) {
    std::lock_guard lock(m_mutex);
    if (auto status = failure_locked(PropertyCall::AddListener, object, address.selector)) {
        return PropertyError{*status};
    }
    // No duplicate check: adding the same registration twice makes fire call it twice.
    m_listeners.push_back({object, address, proc, context});
    return {};
}

PropertyResult<void> FakePropertyHost::remove_listener(AudioObjectId object,
                                                       const PropertyAddress& address,
                                                       PropertyListenerProc proc, void* context) {
    std::lock_guard lock(m_mutex);
    if (auto status = failure_locked(PropertyCall::RemoveListener, object, address.selector)) {
        return PropertyError{*status};
    }
    Registration wanted{object, address, proc, context};
    // All four of object, address, proc and context must match; only the first match is removed,
    // so a twice-added registration needs two removals.
    auto it = std::find(m_listeners.begin(), m_listeners.end(), wanted);
    if (it == m_listeners.end()) return PropertyError{property_status::unknown_property};
    m_listeners.erase(it);
    return {};
}

}  // namespace fw

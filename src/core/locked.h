// A value behind a named mutex that is poisoned when a holder fails.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace fw {

// Thrown to the thread that takes a poisoned lock; its message is the lock's name.
class LockPoisoned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T>
class Locked {
public:
    explicit Locked(std::string name, T value = T{})
        : m_name(std::move(name)), m_value(std::move(value)) {}

    // Runs fn(value) under the lock. A poisoned lock throws LockPoisoned; an exception
    // leaving fn poisons the lock and goes on.
    template <class F>
        requires(!std::is_void_v<std::invoke_result_t<F, T&>>)
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) throw LockPoisoned(m_name);
        Poisoner guard{m_poisoned};
        decltype(auto) result = [&]() -> decltype(auto) { return fn(m_value); }();
        guard.armed = false;
        return result;
    }

    template <class F>
        requires std::is_void_v<std::invoke_result_t<F, T&>>
    void with(F&& fn) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) throw LockPoisoned(m_name);
        Poisoner guard{m_poisoned};
        fn(m_value);
        guard.armed = false;
    }

    // Runs fn(value) unless the lock is poisoned; returns false then. Never throws LockPoisoned.
    template <class F>
    bool try_with(F&& fn) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return false;
        Poisoner guard{m_poisoned};
        fn(m_value);
        guard.armed = false;
        return true;
    }

    T get() {
        return with([](T& v) { return v; });
    }
    void set(T value) {
        with([&](T& v) { v = std::move(value); });
    }

    bool poisoned() {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }
    const std::string& name() const { return m_name; }

private:
    struct Poisoner {
        bool& poisoned;
        bool armed = true;
        ~Poisoner() {
            if (armed) poisoned = true;
        }
    };

    std::string m_name;
    std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value;
};

}  // namespace fw

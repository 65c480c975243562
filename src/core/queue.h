// Unbounded multi-producer queue with counted senders and one receiver.
// The receiver learns when every sender is gone; a send to a gone receiver is dropped. A waker
// ends the receiver's wait early without a message and without counting as a sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fw {

namespace detail {
template <class T>
struct QueueShared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool woken = false;
};
}  // namespace detail

template <class T>
class Waker {
public:
    Waker() = default;
    explicit Waker(std::weak_ptr<detail::QueueShared<T>> shared) : m_shared(std::move(shared)) {}

    // Any thread: the receiver's current or next wait returns at once, with a message when one
    // is queued and empty otherwise. Does nothing once the queue is gone.
    void wake() const {
        auto shared = m_shared.lock();
        if (!shared) return;
        {
            std::lock_guard lock(shared->mutex);
            shared->woken = true;
        }
        shared->ready.notify_one();
    }

private:
    std::weak_ptr<detail::QueueShared<T>> m_shared;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueShared<T>> shared) : m_shared(std::move(shared)) {
        attach();
    }
    Sender(const Sender& other) : m_shared(other.m_shared) { attach(); }
    Sender(Sender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_shared, other.m_shared);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (or this sender is empty); the message is dropped.
    bool send(T item) const {
        if (!m_shared) return false;
        {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->receiver_alive) return false;
            m_shared->items.push_back(std::move(item));
        }
        m_shared->ready.notify_one();
        return true;
    }

    bool valid() const { return m_shared != nullptr; }

private:
    void attach() {
        if (!m_shared) return;
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->senders;
    }
    void detach() {
        if (!m_shared) return;
        bool last;
        {
            std::lock_guard lock(m_shared->mutex);
            last = --m_shared->senders == 0;
        }
        if (last) m_shared->ready.notify_all();
        m_shared.reset();
    }

    std::shared_ptr<detail::QueueShared<T>> m_shared;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueShared<T>> shared) : m_shared(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a message arrives; empty once every sender is gone and the queue is drained,
    // or on a wake.
    std::optional<T> receive() {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ready.wait(lock, [&] {
            return !m_shared->items.empty() || m_shared->senders == 0 || m_shared->woken;
        });
        m_shared->woken = false;
        return pop_locked();
    }

    // Empty on timeout, on a wake or when every sender is gone; disconnected() tells the last.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ready.wait_until(lock, deadline, [&] {
            return !m_shared->items.empty() || m_shared->senders == 0 || m_shared->woken;
        });
        m_shared->woken = false;
        return pop_locked();
    }

    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(m_shared->mutex);
        return pop_locked();
    }

    // True when no sender is left and nothing is queued.
    bool disconnected() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->senders == 0 && m_shared->items.empty();
    }

    // Wakes this receiver's waits (see Waker).
    Waker<T> waker() const { return Waker<T>(m_shared); }

    // Marks the receiver gone; later sends fail. Production receivers live forever.
    void close() {
        if (!m_shared) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->receiver_alive = false;
            dropped.swap(m_shared->items);
        }
        m_shared.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (m_shared->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(m_shared->items.front()));
        m_shared->items.pop_front();
        return item;
    }

    std::shared_ptr<detail::QueueShared<T>> m_shared;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto shared = std::make_shared<detail::QueueShared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace fw

/*
 * Names threads and starts detached pthreads that name themselves. t_name keeps each thread's full
 * name, while the kernel gets a 15-byte prefix. spawn_detached hands a heap Start to thread_entry,
 * which owns and frees it, names the thread and runs the body, logging any exception since none
 * may leave the noexcept entry.
 */
#include "core/thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

#include "core/log.h"

namespace fw {

namespace {
thread_local std::string t_name;

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw) noexcept {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    name_current_thread(start->name);
    try {
        start->body();
    } catch (const std::exception& e) {
        log_line(start->name + ": " + e.what());
    } catch (...) {
        log_line(start->name + ": falha desconhecida");
    }
    return nullptr;
}
}  // namespace

void name_current_thread(const std::string& name) {
    t_name = name;
    // The kernel name is limited to 15 bytes; a failure to set it does not matter.
    std::string kernel = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel.c_str());
}

std::string current_thread_name() { return t_name; }

Result<void> spawn_detached(const std::string& name, std::function<void()> body,
                            std::size_t stack_size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error{std::strerror(rc)};
    // Ownership passes to the thread only once pthread_create succeeds; on failure the unique_ptr
    // frees Start.
    start.release();
    return {};
}

}  // namespace fw

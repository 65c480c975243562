#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace fw::test {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds before CTest's limit at which the watchdog speaks.
constexpr int margin_seconds = 20;

struct Watch {
    std::mutex mutex;
    std::map<unsigned long, std::string> waits;
    unsigned long next_id = 0;
    std::string test;
    Clock::time_point deadline = Clock::time_point::max();
};

Watch& watch() {
    static Watch* held = new Watch;  // never destroyed: the watchdog may outlive main
    return *held;
}

void bark() {
    Watch& w = watch();
    std::string text;
    {
        std::lock_guard lock(w.mutex);
        text = "watchdog: " + w.test + " is about to reach its time limit; still waiting for:";
        if (w.waits.empty()) text += " nothing noted (a step outside the noted waits)";
        for (const auto& [id, what] : w.waits) text += "\n  - " + what;
        text += "\n";
    }
    (void)!::write(2, text.data(), text.size());
    ::_exit(1);
}

class Listener : public ::testing::EmptyTestEventListener {
public:
    explicit Listener(int limit_seconds) : m_budget(limit_seconds - margin_seconds) {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                Watch& w = watch();
                bool late;
                {
                    std::lock_guard lock(w.mutex);
                    late = Clock::now() >= w.deadline;
                }
                if (late) bark();
            }
        }).detach();
    }

    void OnTestStart(const ::testing::TestInfo& info) override {
        Watch& w = watch();
        std::lock_guard lock(w.mutex);
        w.test = std::string(info.test_suite_name()) + "." + info.name();
        w.deadline = Clock::now() + std::chrono::seconds(m_budget);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        Watch& w = watch();
        std::lock_guard lock(w.mutex);
        w.deadline = Clock::time_point::max();
    }

private:
    int m_budget;
};

// Armed before main when CTest says the limit; a plain run has none.
const bool armed = [] {
    const char* limit = std::getenv("FW_TEST_TIMEOUT");
    const int seconds = limit ? std::atoi(limit) : 0;
    if (seconds <= margin_seconds) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(seconds));
    return true;
}();

}  // namespace

WaitNote::WaitNote(std::string what) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    m_id = w.next_id++;
    w.waits.emplace(m_id, std::move(what));
}

WaitNote::~WaitNote() {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.waits.erase(m_id);
}

}  // namespace fw::test

// What a test is waiting for, kept while it waits. A test that runs close to CTest's limit for
// it (FW_TEST_TIMEOUT, in seconds) is ended by the watchdog with a line naming the test and every
// wait still going on, instead of being killed without a word.
#pragma once

#include <string>

namespace fw::test {

// Notes what the calling code waits for while it lives.
class WaitNote {
public:
    explicit WaitNote(std::string what);
    ~WaitNote();
    WaitNote(const WaitNote&) = delete;
    WaitNote& operator=(const WaitNote&) = delete;

private:
    unsigned long m_id;
};

}  // namespace fw::test

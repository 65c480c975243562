// Standard error replaced, for a scope, by a pipe that is full and that nobody reads, as when a
// parent never reads the program's output. The pipe can then be read to see what came out.
#pragma once

#include <chrono>
#include <string>

namespace fw::test {

class FullStderr {
public:
    FullStderr();
    // Drains the pipe until nothing more comes, then puts the old standard error back.
    ~FullStderr();
    FullStderr(const FullStderr&) = delete;
    FullStderr& operator=(const FullStderr&) = delete;

    // Reads the pipe (first the filler, which is dropped) until text has come out, or the time
    // is up; gives everything that came after the filler.
    std::string read_until(const std::string& text, std::chrono::milliseconds timeout);
    // Reads what the pipe holds now, without waiting; gives everything after the filler.
    std::string read_available();

private:
    // One read, waiting at most timeout_ms for data; false when none came.
    bool read_once(int timeout_ms);

    int m_saved = -1;
    int m_read = -1;
    std::size_t m_filler = 0;  // filler bytes still to skip
    std::string m_out;
};

}  // namespace fw::test

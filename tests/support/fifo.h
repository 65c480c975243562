// Named pipes for tests: a child writes into one, the test reads with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace fw::test {

// Creates a named pipe at path; false on failure.
bool make_fifo(const std::filesystem::path& path);

// Everything writers put into the pipe until the last one closes it, or what came before the
// time is up.
std::string read_fifo(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Reads fd once, waiting at most timeout_ms: the first filler bytes read are dropped (and
// filler counted down), the rest appended to out. False when nothing came.
bool read_past_filler(int fd, int timeout_ms, std::size_t& filler, std::string& out);

// A named pipe for a child's standard output and error, held open for reading by the test from
// its creation: unlike a file, a pipe has no size for a file size limit to stop. fill() makes it
// full, as a parent that never reads leaves it; read_until() reads it, the filler skipped.
class PipeOutput {
public:
    explicit PipeOutput(std::filesystem::path path);
    // Drains what writers still put in, so that none stays blocked on it.
    ~PipeOutput();
    PipeOutput(const PipeOutput&) = delete;
    PipeOutput& operator=(const PipeOutput&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    void fill();
    // Reads until text has come out or the time is up; gives everything read so far.
    std::string read_until(const std::string& text, std::chrono::milliseconds timeout);

private:
    std::filesystem::path m_path;
    int m_read = -1;
    std::size_t m_filler = 0;  // filler bytes still to skip
    std::string m_out;
};

// Writes an executable script at script that puts its arguments, each in brackets, into the
// named pipe fifo: "[-lc][true]".
void write_argument_recorder(const std::filesystem::path& script, const std::filesystem::path& fifo);

}  // namespace fw::test

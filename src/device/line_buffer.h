// Bytes from the deck cut into lines at each line feed, bounded when no line feed comes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

class LineBuffer {
public:
    explicit LineBuffer(std::size_t limit) : m_limit(limit) {}

    void append(std::string_view bytes);
    // Removes and returns the bytes up to and including the first line feed.
    std::optional<std::string> next_line();
    // Once no line feed is left: drops everything when more than the limit is held.
    void drop_overflow();
    void clear();
    std::size_t size() const { return m_bytes.size() - m_start; }

private:
    std::size_t m_limit;
    std::string m_bytes;
    // Bytes before m_start were already handed out.
    std::size_t m_start = 0;
};

}  // namespace fw

/*
 * Keeps received bytes in one string with a read offset, so next_line hands out lines without
 * shifting bytes; append drops the consumed prefix before adding, and drop_overflow bounds an
 * unterminated line.
 */
#include "device/line_buffer.h"

namespace fw {

void LineBuffer::append(std::string_view bytes) {
    if (m_start > 0) {
        m_bytes.erase(0, m_start);
        m_start = 0;
    }
    m_bytes.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
    const std::size_t end = m_bytes.find('\n', m_start);
    if (end == std::string::npos) return std::nullopt;
    std::string line = m_bytes.substr(m_start, end + 1 - m_start);
    m_start = end + 1;
    return line;
}

void LineBuffer::drop_overflow() {
    if (size() > m_limit && m_bytes.find('\n', m_start) == std::string::npos) clear();
}

void LineBuffer::clear() {
    m_bytes.clear();
    m_start = 0;
}

}  // namespace fw

/*
 * Accepts loopback connections and reads one request from each into an HttpRequest. The handler
 * runs on a detached thread, and the socket is closed once the handler returns. read_request
 * collects the head up to the blank line, parses the request line and the Content-Length, Host and
 * Origin headers, then reads exactly the declared body. reply always sends Content-Length and
 * Connection: close.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/concat.h"

namespace fw::host {

namespace {

// The size check runs before each read, so the buffered head can pass this by up to one read of
// 8192 bytes before the request is refused.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// No message of the page comes near this; a larger body is refused before it is read.
constexpr std::size_t MAX_BODY = 64 * 1024 * 1024;

enum class ReadResult { Ok, Malformed, TooLarge };

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Any status not listed here, such as the 500 that serve sends when a handler throws, gets the
// reason "Error".
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        default:
            return "Error";
    }
}

// A header given twice is ambiguous, and reads as "".
void keep_header(std::optional<std::string>& field, std::string value) {
    const auto first = value.find_first_not_of(" \t");
    // An all-blank value leaves first at npos, and the value becomes "".
    const auto last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    // An engaged field means the header came before: "Host: a" then "Host: b" gives "", and so
    // does any later repeat.
    field = field ? std::string() : std::move(value);
}

// Reads one request: Malformed for a malformed or cut one, TooLarge for a body past MAX_BODY.
ReadResult read_request(int fd, HttpRequest& request) {
    std::string data;
    char buf[8192];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEAD) return ReadResult::Malformed;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadResult::Malformed;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // When sp1 is npos, sp1 + 1 wraps to 0, but the check below rejects that case anyway.
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return ReadResult::Malformed;
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query is cut off, so "/ipc?x=1" is routed as "/ipc".
    if (auto q = request.path.find('?'); q != std::string::npos) request.path.resize(q);

    std::size_t length = 0;
    // A head with only the request line has no header lines, and pos starts past its end.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string header = head.substr(pos, end - pos);
        if (auto colon = header.find(':'); colon != std::string::npos) {
            const std::string name = lower(header.substr(0, colon));
            if (name == "content-length") {
                const std::string value = header.substr(colon + 1);
                const auto digits = value.find_first_not_of(" \t");
                // Requiring a digit first makes "", "-1" and "+5" Malformed instead of letting
                // strtoull accept or wrap them.
                if (digits == std::string::npos || value[digits] < '0' || value[digits] > '9') {
                    return ReadResult::Malformed;
                }
                errno = 0;
                const unsigned long long declared = std::strtoull(value.c_str(), nullptr, 10);
                // A later Content-Length overwrites an earlier one. Example: 70000000 exceeds
                // 67108864, so serve answers 413 without reading the body.
                if (errno == ERANGE || declared > MAX_BODY) return ReadResult::TooLarge;
                length = static_cast<std::size_t>(declared);
            } else if (name == "host") {
                keep_header(request.host, header.substr(colon + 1));
            } else if (name == "origin") {
                keep_header(request.origin, header.substr(colon + 1));
            }
        }
        // On the last header line end is head.size(), so pos passes the end and the loop stops.
        pos = end + 2;
    }
    // Body bytes that arrived together with the head are kept.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadResult::Malformed;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes past the declared length are dropped.
    request.body.resize(length);
    return ReadResult::Ok;
}

}  // namespace

bool HttpConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void HttpConnection::reply(int status, std::string_view type, std::string_view body) {
    // Write failures are ignored; a peer that left just loses the reply.
    write(concat("HTTP/1.1 ", status, " ", reason(status), "\r\nContent-Type: ", type,
                 "\r\nContent-Length: ", body.size(),
                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"));
    write(body);
}

// Any bytes the peer sends are read and discarded; end of stream or a read error ends the wait.
void HttpConnection::wait_closed() {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

Result<HttpServer> HttpServer::listen() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{std::strerror(errno)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first because close may change it.
        int error = errno;
        ::close(fd);
        return Error{std::strerror(error)};
    }
    return HttpServer(fd, ntohs(addr.sin_port));
}

void HttpServer::serve(HttpHandler handler) {
    for (;;) {
        int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or memory: a moment lets the connections being served end,
            // where retrying at once would only spin. Anything else (a client that went, a
            // signal, a spurious wake-up) is retried at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        try {
            // Each thread holds its own copy of the handler and closes the socket itself, so a
            // handler must not close it. A streaming handler keeps its thread until the peer
            // closes.
            std::thread([client, handler] {
                HttpConnection connection(client);
                HttpRequest request;
                switch (read_request(client, request)) {
                    case ReadResult::Ok:
                        try {
                            handler(request, connection);
                        } catch (const std::exception& e) {
                            connection.reply(500, "text/plain", e.what());
                        }
                        break;
                    case ReadResult::TooLarge:
                        connection.reply(413, "text/plain", "corpo grande demais");
                        break;
                    // A malformed or cut request is closed without any reply.
                    case ReadResult::Malformed:
                        break;
                }
                ::close(client);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for this connection now: it is closed, and the next one is served.
            ::close(client);
        }
    }
}

}  // namespace fw::host

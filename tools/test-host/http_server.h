// A small HTTP/1.1 server on 127.0.0.1 for the test host: one thread per connection, one
// request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fw::host {

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::string body;
    // The Host and Origin headers, blanks trimmed; a header given twice reads as "".
    std::optional<std::string> host;
    std::optional<std::string> origin;
};

// A connection's socket; the handler writes its reply through it.
class HttpConnection {
public:
    explicit HttpConnection(int fd) : m_fd(fd) {}
    // Writes all bytes; false when the peer is gone.
    bool write(std::string_view bytes);
    void reply(int status, std::string_view type, std::string_view body);
    // Blocks until the peer closes its side.
    void wait_closed();
    int fd() const { return m_fd; }

private:
    int m_fd;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class HttpServer {
public:
    // Listens on 127.0.0.1 at a port the system picks.
    static Result<HttpServer> listen();
    std::uint16_t port() const { return m_port; }
    // Accepts connections forever, each handled on a thread of its own. A handler that throws
    // answers 500.
    void serve(HttpHandler handler);

private:
    HttpServer(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd;
    std::uint16_t m_port;
};

}  // namespace fw::host

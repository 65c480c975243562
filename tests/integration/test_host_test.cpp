// The test host program over HTTP: every message shape gets an answer and the host lives on,
// and requests from a foreign origin or for another host are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/concat.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// status stays 0 and body stays empty when the connection fails or the reply does not begin with
// an HTTP/1.1 status line.
struct Reply {
    int status = 0;
    std::string body;
};

class TestHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The host gets a config directory under the temp dir, and its output goes to host.log,
        // where SetUp looks for its address.
        m_host = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{FW_BINARY_DIR "/tools/test-host/ferrowave-test-host",
                                     (m_dir / "config").string()},
            m_dir / "host.log");
        ASSERT_TRUE(m_host->started());
        const std::string prefix = "http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Polls the log every 20 ms for up to 20 s. The port is read only once a newline follows
        // the prefix, so a half-written number is never parsed. std::stoul stops at the first
        // non-digit, so ":43121/" gives 43121.
        while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string log = test::read_file(m_dir / "host.log");
            if (auto at = log.find(prefix);
                at != std::string::npos && log.find('\n', at) != std::string::npos) {
                m_port = static_cast<std::uint16_t>(std::stoul(log.substr(at + prefix.size())));
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_NE(m_port, 0) << "the host printed no address";
    }

    std::string own_host() const { return concat("127.0.0.1:", m_port); }
    std::string own_origin() const { return "http://" + own_host(); }

    // One request on a connection of its own; the host closes it after the reply.
    Reply request(const std::string& method, const std::string& path, const std::string& body,
                  const std::vector<std::string>& headers) {
        std::string text = method + " " + path + " HTTP/1.1\r\n";
        for (const std::string& h : headers) text += h + "\r\n";
        // Content-Length is always sent, even for an empty body. Connection: close makes the host
        // end the connection after its reply, which is what ends the read loop in exchange.
        text += concat("Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n", body);
        return exchange(text);
    }

    // Sends text as it stands on a connection of its own and reads the reply.
    Reply exchange(const std::string& text) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A 20 s receive timeout bounds each read, so a host that neither answers nor closes ends
        // the read loop with an error instead of hanging the test.
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_port);
        Reply reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return reply;
        }
        // send may write only part of the text, so the written prefix is dropped and the rest is
        // sent again. MSG_NOSIGNAL turns writing to a closed connection into an error instead of
        // SIGPIPE. The loop stops then, for example when the host has already refused the request
        // and closed.
        for (std::string_view rest = text; !rest.empty();) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        std::string response;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, n);
        ::close(fd);
        if (response.rfind("HTTP/1.1 ", 0) != 0) return reply;
        // The status is the three characters after "HTTP/1.1 ": "HTTP/1.1 413 ..." gives 413. The
        // body is everything after the blank line, taken as it stands, without Content-Length or
        // chunked decoding.
        reply.status = std::stoi(response.substr(9, 3));
        if (auto end = response.find("\r\n\r\n"); end != std::string::npos) {
            reply.body = response.substr(end + 4);
        }
        return reply;
    }

    // A request as the page sends it: same origin, for the host's own address.
    Reply post(const std::string& path, const std::string& body) {
        // A POST with a matching Host and Origin, as the host's own page would send it.
        return request("POST", path, body, {"Host: " + own_host(), "Origin: " + own_origin()});
    }

    test::TempDir m_dir;
    std::unique_ptr<test::ChildProcess> m_host;
    std::uint16_t m_port = 0;
};

TEST_F(TestHost, EveryMessageShapeGetsAnAnswer) {
    // 100000 nested arrays, far past the 128-level nesting limit that the expected error names.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string too_deep =
        R"({"err":"mensagem inválida: JSON aninhado além de 128 níveis"})";
    struct Case {
        const char* label;
        std::string body;
        std::string answer;  // "" when any 200 answer will do
    };
    const Case cases[] = {
        {"listen with arguments of the wrong type",
         R"({"cmd":"plugin:event|listen","args":{"event":5,"handler":"x"}})",
         R"({"err":"argumentos inválidos"})"},
        {"listen without arguments", R"({"cmd":"plugin:event|listen","args":[]})",
         R"({"err":"argumentos inválidos"})"},
        {"unlisten with arguments of the wrong type",
         R"({"cmd":"plugin:event|unlisten","args":{"event":[],"eventId":"x"}})",
         R"({"err":"argumentos inválidos"})"},
        {"listen", R"({"cmd":"plugin:event|listen","args":{"event":"firmware","handler":3}})", ""},
        {"deep arguments", R"({"cmd":"get_config","args":)" + deep + "}", too_deep},
        {"deep arguments of a shell command",
         R"({"cmd":"plugin:event|listen","args":)" + deep + "}", too_deep},
        {"deep arguments of a command that reads them",
         R"({"cmd":"save_config","args":{"cfg":)" + deep + "}}", too_deep},
        {"not JSON", "{", R"({"err":"mensagem inválida: JSON inválido"})"},
        {"no command", R"({"args":{}})", R"({"err":"mensagem inválida"})"},
        {"command of the wrong type", R"({"cmd":["get_config"]})",
         R"({"err":"mensagem inválida"})"},
        {"arguments of the wrong type", R"({"cmd":"sound_duration","args":"x"})",
         R"({"err":"invalid args `path` for command `sound_duration`: command sound_duration )"
         R"(missing required key path"})"},
        {"unknown command", R"({"cmd":"nada"})", R"({"err":"command nada not found"})"},
    };
    // Every message gets status 200, errors included. The body is compared only where a case gives
    // an answer, and after each request the host must still be running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reply reply = post("/ipc", c.body);
        EXPECT_EQ(reply.status, 200);
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
        ASSERT_TRUE(m_host->running());
    }
    // /emit refuses with 400 a payload nested too deeply, an event name that is not a string, and
    // broken JSON.
    for (const std::string& body : {R"({"event":"firmware","payload":)" + deep + "}",
                                    std::string(R"({"event":5})"), std::string("[")}) {
        SCOPED_TRACE(body.substr(0, 40));
        EXPECT_EQ(post("/emit", body).status, 400);
        ASSERT_TRUE(m_host->running());
    }
    // A last ordinary command shows that the host still serves correctly after all the bad input.
    EXPECT_EQ(post("/ipc", R"({"cmd":"platform"})").body, R"({"ok":"linux"})");
}

// A body past 64 MiB is refused from its header, before any of it is read or kept; the host
// serves on.
TEST_F(TestHost, RefusesBodiesPastItsLimitAndServesOn) {
    // The lengths are 2^32, 64 MiB plus one byte (67108864 + 1), and a number too large for 64
    // bits. No body is sent, so the 413 has to come from the header alone.
    for (const char* length : {"4294967296", "67108865", "99999999999999999999999"}) {
        SCOPED_TRACE(length);
        const Reply reply = exchange(concat("POST /ipc HTTP/1.1\r\nHost: ", own_host(),
                                            "\r\nContent-Length: ", length,
                                            "\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(reply.status, 413);
        ASSERT_TRUE(m_host->running());
    }
    EXPECT_EQ(post("/ipc", R"({"cmd":"platform"})").body, R"({"ok":"linux"})");
}

// A web page open in a browser during a test run must not reach the host: not from its own
// origin, and not through a name of its own that resolves to the host's address.
TEST_F(TestHost, RefusesForeignOriginsAndHosts) {
    // finish_setup writes the config file, as the check at the end shows. Comparing the file with
    // this snapshot shows that no refused request got through.
    const std::string before = test::read_file(m_dir / "config" / "config.json");
    const std::string save = R"({"cmd":"finish_setup"})";
    struct Case {
        const char* label;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        int status;
    };
    // Each case differs from an accepted request in Origin or Host alone: a foreign or null
    // origin, the host's own address on the next port, or a Host name other than the host's own
    // address, or no Host at all.
    const Case cases[] = {
        {"foreign origin",
         "POST",
         "/ipc",
         {"Host: " + own_host(), "Origin: http://example.com"},
         403},
        {"opaque origin", "POST", "/ipc", {"Host: " + own_host(), "Origin: null"}, 403},
        {"origin on another port",
         "POST",
         "/ipc",
         {"Host: " + own_host(), concat("Origin: http://127.0.0.1:", m_port + 1)},
         403},
        {"another host name",
         "POST",
         "/ipc",
         {concat("Host: rebound.example:", m_port), "Origin: " + own_origin()},
         403},
        {"another name for the address", "POST", "/ipc", {concat("Host: localhost:", m_port)}, 403},
        {"no host", "POST", "/ipc", {}, 403},
        {"page from another host", "GET", "/", {"Host: rebound.example"}, 403},
        {"events from another host", "GET", "/events", {"Host: rebound.example"}, 403},
        {"emit from a foreign origin",
         "POST",
         "/emit",
         {"Host: " + own_host(), "Origin: http://example.com"},
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Only POST requests carry a body; /emit gets a valid event so that only the headers can
        // cause the refusal.
        const std::string body = c.path == "/emit" ? R"({"event":"firmware","payload":1})" : save;
        EXPECT_EQ(request(c.method, c.path, c.method == "POST" ? body : "", c.headers).status,
                  c.status);
    }
    EXPECT_EQ(test::read_file(m_dir / "config" / "config.json"), before);

    // The page itself, and a client without an origin, are served.
    EXPECT_EQ(request("GET", "/", "", {"Host: " + own_host()}).status, 200);
    EXPECT_EQ(request("POST", "/ipc", R"({"cmd":"platform"})", {"Host: " + own_host()}).body,
              R"({"ok":"linux"})");
    EXPECT_EQ(post("/ipc", save).body, R"({"ok":null})");
    EXPECT_NE(test::read_file(m_dir / "config" / "config.json"), before);
}

}  // namespace
}  // namespace fw

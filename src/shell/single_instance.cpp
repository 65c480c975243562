/*
 * Keeps one running copy per user. The first start takes an exclusive flock on a lock file and
 * listens on a Unix socket beside it. A later start fails the lock, sends its working folder and
 * arguments over that socket and becomes Secondary. start tries XDG_RUNTIME_DIR, then a private
 * per-user folder under the temporary directory, and otherwise runs Alone without the feature.
 * serve attaches a Server to the GLib main loop, which reads each launch within a size limit and a
 * deadline and hands the decoded SecondLaunch to the callback.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/concat.h"
#include "core/log.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_name = "com.ferrowave.desktop.lock";
constexpr const char* socket_name = "com.ferrowave.desktop.sock";
// Each connection has this many seconds from accept to finish its message.
constexpr guint launch_deadline_s = 5;
// At most this many connections are read at the same time.
constexpr std::size_t launches_at_once = 16;

std::string os_error(const char* what) { return concat(what, ": ", std::strerror(errno)); }

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    // sun_path must also hold the terminating NUL, so a path exactly as long as the field is
    // refused.
    if (text.size() >= sizeof address.sun_path) return Error{"caminho do socket longo demais"};
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Arguments and folder as NUL-terminated fields: the folder first.
std::string encode(const SecondLaunch& launch) {
    // The folder and then each argument, each followed by a NUL: folder "/home" with args "prog"
    // and "--x" gives "/home\0prog\0--x\0".
    std::string out = launch.cwd;
    out.push_back('\0');
    for (const std::string& arg : launch.args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

// Reverses encode. A final field without a NUL is kept, a trailing NUL adds no empty field, and
// empty input gives an empty folder and no arguments.
SecondLaunch decode(const std::string& bytes) {
    SecondLaunch launch;
    std::size_t start = 0;
    bool first = true;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        std::string field = bytes.substr(start, end - start);
        if (first) launch.cwd = std::move(field);
        else launch.args.push_back(std::move(field));
        first = false;
        start = end + 1;
    }
    return launch;
}

Result<void> send_launch(const fs::path& path, const SecondLaunch& launch) {
    auto address = socket_address(path);
    if (!address) return address.error();
    // The first copy may still be starting: it holds the lock before it listens.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Error{os_error("socket")};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            std::string bytes = encode(launch);
            const char* p = bytes.data();
            std::size_t left = bytes.size();
            while (left > 0) {
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and short sends are
                // resumed from where they stopped.
                ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(fd);
                    return Error{os_error("send")};
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            ::close(fd);
            return {};
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached only when every attempt to connect has failed.
    return Error{os_error("connect")};
}

// Creates folder with mode 0700 when it is missing; fails unless it is a directory, not a link,
// owned by this user and with no permission for group or others.
Result<void> prepare_private_folder(const fs::path& folder) {
    // An existing folder passes mkdir, and the checks below decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Error{os_error("mkdir")};
    // In a shared folder such as /tmp, anyone may have made it first: it is ours only when
    // nobody else can reach into it.
    struct stat info {};
    // lstat reads the entry itself, so a link is seen as a link and not as its target.
    if (::lstat(folder.c_str(), &info) != 0) return Error{os_error("lstat")};
    if (S_ISLNK(info.st_mode)) return Error{"é um link"};
    if (!S_ISDIR(info.st_mode)) return Error{"não é uma pasta"};
    if (info.st_uid != ::getuid()) return Error{"pertence a outro usuário"};
    // 077 covers every group and other bit, so a folder with mode 0750 is refused.
    if ((info.st_mode & 077) != 0) return Error{"aberta a outros usuários"};
    return {};
}

}  // namespace

fs::path SingleInstance::fallback_folder() {
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) temporary = "/tmp";
    // The user id is part of the name, so users who share the temporary folder get separate
    // folders.
    return temporary / concat("ferrowave-", static_cast<unsigned long>(::getuid()));
}

Result<SingleInstance> SingleInstance::start(const SecondLaunch& launch) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool runtime_unusable = false;
    // An unset, empty or relative XDG_RUNTIME_DIR is skipped.
    if (runtime && runtime[0] == '/') {
        bool other_copy = false;
        auto got = acquire(runtime, launch, &other_copy);
        // Once another copy holds the lock, even a failed send is returned as is: a fallback
        // folder would lock a different file and give a second primary.
        if (got || other_copy) return got;
        log_line(concat("instância única: ", runtime, ": ", got.error().text));
        runtime_unusable = true;
    }
    const fs::path fallback = fallback_folder();
    auto ready = prepare_private_folder(fallback);
    if (ready) {
        bool other_copy = false;
        auto got = acquire(fallback, launch, &other_copy);
        // When the fallback becomes primary in place of an unusable runtime folder,
        // XDG_RUNTIME_DIR points at it for the rest of the process.
        if (got && runtime_unusable) ::setenv("XDG_RUNTIME_DIR", fallback.c_str(), 1);
        if (got || other_copy) return got;
        ready = got.error();
    }
    // Without a runtime folder, GLib keeps its runtime files in the user's cache folder.
    if (runtime_unusable) ::unsetenv("XDG_RUNTIME_DIR");
    log_line(concat("instância única desligada: ", fallback.string(), ": ", ready.error().text));
    // Alone has no descriptors, so serve does nothing and each start runs as its own copy.
    return SingleInstance(Role::Alone, -1, -1);
}

Result<SingleInstance> SingleInstance::acquire(const fs::path& folder, const SecondLaunch& launch) {
    return acquire(folder, launch, nullptr);
}

// other_copy is set only when the lock is held elsewhere, whatever the later send does.
Result<SingleInstance> SingleInstance::acquire(const fs::path& folder, const SecondLaunch& launch,
                                               bool* other_copy) {
    fs::path lock_path = folder / lock_name;
    fs::path socket_path = folder / socket_name;
    // O_NOFOLLOW makes open fail when the lock path is a symbolic link.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return Error{os_error("lock")};
    // LOCK_NB returns at once instead of waiting. The lock lasts as long as lock_fd stays open.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_fd);
        // errno is put back after close so that os_error reports flock's failure.
        errno = error;
        if (error != EWOULDBLOCK) return Error{os_error("flock")};
        if (other_copy) *other_copy = true;
        if (auto sent = send_launch(socket_path, launch); !sent) return sent.error();
        return SingleInstance(Role::Secondary, -1, -1);
    }
    auto address = socket_address(socket_path);
    if (!address) {
        ::close(lock_fd);
        return address.error();
    }
    // We hold the lock, so a socket file left behind is stale.
    ::unlink(socket_path.c_str());
    // Nonblocking, so the accept loop in on_connection ends when no connection is pending instead
    // of waiting.
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0 ||
        ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        std::string error = os_error("socket");
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return Error{error};
    }
    ::chmod(socket_path.c_str(), 0600);
    return SingleInstance(Role::Primary, lock_fd, listen_fd);
}

// Reads launches on the main loop, each from a connection of its own and as its bytes arrive,
// so that a slow or hostile client holds up neither the loop nor another launch.
class SingleInstance::Server {
public:
    // The source gets this as its data, which is why copying is deleted and a Server lives behind
    // a unique_ptr.
    Server(int listen_fd, std::function<void(SecondLaunch)> on_launch)
        : m_listen_fd(listen_fd),
          m_on_launch(std::move(on_launch)),
          m_source(g_unix_fd_add(listen_fd, G_IO_IN, &Server::on_connection, this)) {}
    // Removing the source stops on_connection before the Server is freed.
    ~Server() { g_source_remove(m_source); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    // One connection being read; its sources and its socket go with it.
    struct Client {
        // Both sources get this Client's address, which stays fixed because each Client lives
        // behind a unique_ptr in m_clients.
        Client(Server& owner, int socket)
            : server(owner),
              fd(socket),
              read_source(g_unix_fd_add(socket,
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        &Server::on_readable, this)),
              deadline_source(g_timeout_add_seconds(launch_deadline_s, &Server::on_deadline, this)) {
        }
        // Whichever callback ends the client, both sources are removed here, so neither can fire
        // for a freed Client.
        ~Client() {
            g_source_remove(read_source);
            g_source_remove(deadline_source);
            ::close(fd);
        }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        Server& server;
        int fd;
        guint read_source;
        guint deadline_source;
        std::string bytes;
    };

    // Accepts every pending connection until accept4 fails, as it does when the nonblocking queue
    // is empty.
    static gboolean on_connection(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Server*>(data);
        for (;;) {
            int fd = ::accept4(self->m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            // With 16 clients already being read, a 17th connection is closed at once and logged.
            if (self->m_clients.size() >= launches_at_once) {
                ::close(fd);
                log_line("instância única: lançamento recusado: outros demais à espera");
                continue;
            }
            self->m_clients.push_back(std::make_unique<Client>(*self, fd));
        }
        return G_SOURCE_CONTINUE;
    }

    // The client and its sources are gone once either callback has ended it.
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* client = static_cast<Client*>(data);
        Server& self = client->server;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(client->fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // No more data for now: the client stays and waits for the next readiness.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            // Zero means the sender closed. Any other error also ends reading, and what has
            // arrived is decoded.
            if (n <= 0) break;
            client->bytes.append(buffer, static_cast<std::size_t>(n));
            // The size is checked after each append, so a message is dropped in the read where it
            // first passes LAUNCH_LIMIT.
            if (client->bytes.size() > LAUNCH_LIMIT) {
                self.drop(*client, concat("maior que ", LAUNCH_LIMIT / 1024, " KiB"));
                return G_SOURCE_REMOVE;
            }
        }
        // The sender writes its message and closes: the message is whole.
        SecondLaunch launch = decode(client->bytes);
        // launch is a separate value, so ending the client first leaves it intact, and the
        // descriptor and sources are gone before the callback runs.
        self.end(*client);
        self.m_on_launch(std::move(launch));
        return G_SOURCE_REMOVE;
    }

    // Fires launch_deadline_s seconds after accept, whether or not bytes are still arriving.
    static gboolean on_deadline(gpointer data) {
        auto* client = static_cast<Client*>(data);
        client->server.drop(*client, "incompleto no prazo");
        return G_SOURCE_REMOVE;
    }

    void drop(Client& client, std::string_view why) {
        end(client);
        log_line(concat("instância única: lançamento descartado: ", why));
    }

    // Erasing the unique_ptr runs ~Client, so callers must not use the Client after this call.
    void end(Client& client) {
        std::erase_if(m_clients, [&](const auto& c) { return c.get() == &client; });
    }

    int m_listen_fd;
    std::function<void(SecondLaunch)> m_on_launch;
    guint m_source;
    std::vector<std::unique_ptr<Client>> m_clients;
};

SingleInstance::SingleInstance(Role role, int lock_fd, int listen_fd) noexcept
    : m_role(role), m_lock_fd(lock_fd), m_listen_fd(listen_fd) {}

// The moved-from object gets -1 descriptors, so only the new one closes them; the Server's
// callbacks point at the Server, not at this object.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : m_role(other.m_role),
      m_lock_fd(other.m_lock_fd),
      m_listen_fd(other.m_listen_fd),
      m_server(std::move(other.m_server)) {
    other.m_lock_fd = -1;
    other.m_listen_fd = -1;
}

SingleInstance::~SingleInstance() {
    // The Server goes first, so its sources are removed before the listening descriptor closes.
    m_server.reset();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    if (m_lock_fd >= 0) ::close(m_lock_fd);
}

void SingleInstance::serve(std::function<void(SecondLaunch)> on_launch) {
    // Secondary and Alone carry -1, so they get no server.
    if (m_listen_fd < 0) return;
    // A second call replaces the server, and the old one's destructor removes its sources.
    m_server = std::make_unique<Server>(m_listen_fd, std::move(on_launch));
}

}  // namespace fw

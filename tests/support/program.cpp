/*
 * Test helpers that look at a running program from outside. Over a private D-Bus connection they
 * find the unique bus names that belong to a pid, search that process's object tree by
 * introspection for an interface, and then read or click the tray menu or read the tray item's Id.
 * ChildProcess starts a child, records its exit status and stops it. The remaining functions read
 * /proc for threads, scheduling policies, the process tree, socket inodes, memory and CPU time.
 */
#include "support/program.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "core/concat.h"
#include "support/services.h"

namespace fw::test {

namespace {

// A GDBus connection of its own: the shared session bus of GIO would keep an old address.
struct Bus {
    // Owned reference, released by the destructor. A Bus left with a null pointer after a failed
    // connect is simply skipped.
    GDBusConnection* connection = nullptr;
    ~Bus() {
        if (connection) g_object_unref(connection);
    }
};

// A synchronous call with a 5 second timeout. On failure the GError message becomes the Error, or
// "dbus" when no error was set. On success the caller owns the reply and must unref it.
Result<GVariant*> call(GDBusConnection* bus, const char* dest, const char* path,
                       const char* interface, const char* method, GVariant* args,
                       const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "dbus";
        g_clear_error(&error);
        return Error{text};
    }
    return reply;
}

// The unique names of pid's connections to the bus.
Result<std::vector<std::string>> bus_names_of(GDBusConnection* bus, pid_t pid) {
    // Lists every name on the bus, then asks the bus daemon for the pid behind each unique name
    // (the ones beginning with ':'). Names whose pid lookup fails are skipped rather than ending
    // the search.
    auto names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "ListNames", nullptr, "(as)");
    if (!names) return names.error();
    GVariantIter* iter = nullptr;
    // g_variant_iter_loop frees the previous value on each pass, and the "&s" pointer is borrowed
    // from the reply, so each match is copied into a std::string before names is unreferenced.
    g_variant_get(*names, "(as)", &iter);
    const char* name = nullptr;
    std::vector<std::string> found;
    while (g_variant_iter_loop(iter, "&s", &name)) {
        if (name[0] != ':') continue;
        auto owner =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        if (!owner) continue;
        guint32 owner_pid = 0;
        g_variant_get(*owner, "(u)", &owner_pid);
        g_variant_unref(*owner);
        if (static_cast<pid_t>(owner_pid) == pid) found.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(*names);
    // An empty match becomes an error, so callers only check the Result.
    if (found.empty()) return Error{"no bus connection of the process"};
    return found;
}

// The first object under path that offers interface.
std::optional<std::string> find_object(GDBusConnection* bus, const std::string& name,
                                       const std::string& path, const char* interface,
                                       int depth = 0) {
    // Depth-first search through the introspection data, with recursion capped at 8 levels. A
    // failed introspection or unparsable XML yields nothing for that subtree. The child loop stops
    // at the first subtree that holds a match.
    if (depth > 8) return std::nullopt;
    auto xml = call(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable",
                    "Introspect", nullptr, "(s)");
    if (!xml) return std::nullopt;
    const char* text = nullptr;
    g_variant_get(*xml, "(&s)", &text);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
    g_variant_unref(*xml);
    if (!node) return std::nullopt;
    std::optional<std::string> found;
    if (g_dbus_node_info_lookup_interface(node, interface)) found = path;
    for (GDBusNodeInfo** child = node->nodes; !found && child && *child; ++child) {
        // Child paths in the XML are relative. Under "/" the child "a" becomes "/a", and under
        // "/a" the child "b" becomes "/a/b".
        std::string child_path = (path == "/" ? "" : path) + "/" + (*child)->path;
        found = find_object(bus, name, child_path, interface, depth + 1);
    }
    g_dbus_node_info_unref(node);
    return found;
}

struct MenuItem {
    gint32 id;
    std::string label;
};

// Walks a dbusmenu layout node (id, properties, children boxed in variants) in pre-order and keeps
// only the items that have a "label" property. The borrowed label is copied into MenuItem before
// props is unreferenced.
void collect_items(GVariant* layout, std::vector<MenuItem>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        collect_items(child, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Holds the Bus, so the connection used to read the menu stays open for a later Event message.
struct TrayMenu {
    Bus bus;
    std::string name;
    std::string path;
    std::vector<MenuItem> items;
};

Result<void> connect(const std::string& address, Bus& bus) {
    GError* error = nullptr;
    bus.connection = connect_bus(address, &error);
    if (!bus.connection) {
        std::string text = error ? error->message : "dbus";
        g_clear_error(&error);
        return Error{text};
    }
    return {};
}

// The bus name and object path under which pid offers interface.
Result<std::pair<std::string, std::string>> object_of(GDBusConnection* bus, pid_t pid,
                                                      const char* interface) {
    auto names = bus_names_of(bus, pid);
    if (!names) return names.error();
    // The process may have other connections to the bus (a test's own, for one).
    for (const std::string& name : *names) {
        if (auto path = find_object(bus, name, "/", interface)) return std::pair(name, *path);
    }
    return Error{concat("no ", interface, " object")};
}

// Asks GetLayout for the root id 0, with depth -1 for all levels and an empty property list. The
// revision is read and then dropped.
Result<void> read_tray_menu(const std::string& address, pid_t pid, TrayMenu& menu) {
    if (auto connected = connect(address, menu.bus); !connected) return connected;
    auto object = object_of(menu.bus.connection, pid, "com.canonical.dbusmenu");
    if (!object) return object.error();
    std::tie(menu.name, menu.path) = *object;
    auto layout =
        call(menu.bus.connection, menu.name.c_str(), menu.path.c_str(), "com.canonical.dbusmenu",
             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
             "(u(ia{sv}av))");
    if (!layout) return layout.error();
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(*layout, "(u@(ia{sv}av))", &revision, &root);
    collect_items(root, menu.items);
    g_variant_unref(root);
    g_variant_unref(*layout);
    return {};
}

}  // namespace

// Gives the program its own home, config folder and runtime folder under the temporary home, and
// passes nullopt for the deck port, session type and Wayland display. runtime_dir() uses m_home,
// so m_home must be constructed before m_runtime_env.
ProgramSession::ProgramSession()
    : m_home_env("HOME", m_home.path().string()),
      m_config_env("XDG_CONFIG_HOME", (m_home / "config").string()),
      m_runtime_env("XDG_RUNTIME_DIR", runtime_dir().string()),
      m_deck_env("FERROWAVE_DECK_PORT", std::nullopt),
      m_a11y_env("NO_AT_BRIDGE", "1"),
      m_session_type_env("XDG_SESSION_TYPE", std::nullopt),
      m_wayland_env("WAYLAND_DISPLAY", std::nullopt) {}

// Created on each call and limited to the owner, since the XDG base directory rules expect the
// runtime folder to have mode 0700.
std::filesystem::path ProgramSession::runtime_dir() {
    auto dir = m_home / "run";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
    : m_pid(spawn_child(argv, log)) {}

ChildProcess::~ChildProcess() { stop(); }

// Once the child is reaped, its status is cached, so later calls give the same answer. A child
// ended by a signal records -1. The result is nullopt while the child still runs or when it never
// started (pid <= 0).
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    eventually(
        [&] {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Clearing the pid after reaping keeps stop() and running() from signalling or waiting
            // on a pid that another process may reuse.
            m_pid = -1;
            return true;
        },
        limit);
    return m_status;
}

// Because this goes through wait_exit, a child that has already exited is reaped here as well.
bool ChildProcess::running() { return m_pid > 0 && !wait_exit(std::chrono::milliseconds(0)); }

// Sends SIGTERM and allows up to 3 seconds before SIGKILL and a blocking waitpid. On the kill path
// m_status stays empty.
void ChildProcess::stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (wait_exit(std::chrono::milliseconds(3000))) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// Labels come in layout pre-order, with duplicates kept.
Result<std::vector<std::string>> tray_menu_labels(const std::string& address, pid_t pid) {
    TrayMenu menu;
    if (auto read = read_tray_menu(address, pid, menu); !read) return read.error();
    std::vector<std::string> labels;
    for (const MenuItem& item : menu.items) labels.push_back(item.label);
    return labels;
}

// Clicks the first item whose label matches, sending Event "clicked" with int32 0 as data and 0 as
// the timestamp.
Result<void> click_tray_item(const std::string& address, pid_t pid, const std::string& label) {
    TrayMenu menu;
    if (auto read = read_tray_menu(address, pid, menu); !read) return read.error();
    for (const MenuItem& item : menu.items) {
        if (item.label != label) continue;
        // No reply is awaited: "Sair" ends the program before it could answer.
        GDBusMessage* message = g_dbus_message_new_method_call(menu.name.c_str(), menu.path.c_str(),
                                                               "com.canonical.dbusmenu", "Event");
        g_dbus_message_set_body(
            message, g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        GError* error = nullptr;
        // The flush makes the message leave before menu's connection is released at the end of
        // this scope.
        bool sent =
            g_dbus_connection_send_message(menu.bus.connection, message,
                                           G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) &&
            g_dbus_connection_flush_sync(menu.bus.connection, nullptr, &error);
        g_object_unref(message);
        if (!sent) {
            std::string text = error ? error->message : "dbus";
            g_clear_error(&error);
            return Error{text};
        }
        return {};
    }
    return Error{"no menu item " + label};
}

// Reads the Id property of the tray item. A value that is not a string gives the marker "<not a
// string>" instead of an error.
Result<std::string> tray_item_id(const std::string& address, pid_t pid) {
    Bus bus;
    if (auto connected = connect(address, bus); !connected) return connected.error();
    auto object = object_of(bus.connection, pid, "org.kde.StatusNotifierItem");
    if (!object) return object.error();
    const auto& [name, path] = *object;
    auto id = call(bus.connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                   "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)");
    if (!id) return id.error();
    GVariant* value = nullptr;
    g_variant_get(*id, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : std::string("<not a string>");
    g_variant_unref(value);
    g_variant_unref(*id);
    return text;
}

namespace {

// The kernel names of the threads of pid for which keep(tid) holds.
template <class Keep>
std::vector<std::string> thread_names_if(pid_t pid, Keep keep) {
    std::vector<std::string> names;
    std::error_code ec;
    auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        if (!keep(static_cast<pid_t>(std::stol(task.path().filename().string())))) continue;
        std::string name = read_file(task.path() / "comm");
        // The comm file ends with a line feed, which is removed here.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

}  // namespace

std::vector<std::string> thread_names(pid_t pid) {
    return thread_names_if(pid, [](pid_t) { return true; });
}

// The policy is tried on a throwaway thread, so the calling thread's scheduling stays untouched.
// The result is true when SCHED_RR at that priority was allowed.
bool realtime_granted(int priority) {
    bool granted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = priority;
        granted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    });
    probe.join();
    return granted;
}

std::vector<std::string> threads_in_policy(pid_t pid, int policy) {
    return thread_names_if(pid, [policy](pid_t tid) {
        const int found = sched_getscheduler(tid);
        // A negative result (thread gone or query refused) is left out. The reset-on-fork flag is
        // masked off, so SCHED_RR with that flag still counts as SCHED_RR.
        return found >= 0 && (found & ~SCHED_RESET_ON_FORK) == policy;
    });
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string base = entry.path().filename().string();
        // Only all-digit names in /proc are processes. Entries such as "self" are skipped.
        if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(static_cast<pid_t>(std::stol(base)));
    }
    return pids;
}

namespace {

// State letter and parent of pid, from /proc/pid/stat.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. Example: "123 (a b) S 1 ..." gives ('S', 1).
    std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return std::make_pair(state, ppid);
}

}  // namespace

// Gives 0 when the stat line cannot be parsed, and wait_gone takes 0 to mean the process is gone.
char process_state(pid_t pid) {
    auto stat = stat_of(pid);
    return stat ? stat->first : 0;
}

// Reads the stat file of every process once to match parents.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t other : all_processes()) {
        auto stat = stat_of(other);
        if (stat && stat->second == pid) out.push_back(other);
    }
    return out;
}

std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code ec;
    auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(dir, ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        // Links read "socket:[12345]". substr(8) starts at the digits, and stoul stops at the ']'.
        inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

std::map<unsigned long, std::string> unix_socket_paths() {
    // Num RefCount Protocol Flags Type St Inode Path
    std::map<unsigned long, std::string> paths;
    std::istringstream table(read_file("/proc/net/unix"));
    std::string line;
    // The first line is the column header and is skipped. Sockets without a path have no last
    // field, so path stays empty and they are left out.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, st, path;
        unsigned long inode = 0;
        fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> path;
        if (!path.empty()) paths[inode] = path;
    }
    return paths;
}

// Orphaned descendants are reparented to this process instead of to init, so the test can see them
// as its children and reap them.
Subreaper::Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
Subreaper::~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            bool all_gone = true;
            for (pid_t pid : pids) {
                ::waitpid(pid, nullptr, WNOHANG);
                if (process_state(pid) != 0) all_gone = false;
            }
            return all_gone;
        },
        limit);
}

// Takes one snapshot of all parent links, then walks it depth-first. A parent always comes before
// its children in the output, and processes started after the snapshot are missed.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    for (pid_t other : all_processes()) {
        if (auto stat = stat_of(other)) parent_of.emplace_back(other, stat->second);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        for (auto [child, ppid] : parent_of) {
            if (ppid != parent) continue;
            out.push_back(child);
            todo.push_back(child);
        }
    }
    return out;
}

std::string process_name(pid_t pid) {
    std::string name = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Reads Rss, Pss, and the sum of Private_Clean and Private_Dirty, all in kiB. Lines that are
// missing leave the Memory defaults in place.
Memory memory_of(pid_t pid) {
    Memory memory;
    std::istringstream rollup(
        read_file(std::filesystem::path("/proc") / std::to_string(pid) / "smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        fields >> key >> kib;
        if (key == "Rss:")
            memory.rss_kib = kib;
        else if (key == "Pss:")
            memory.pss_kib = kib;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            memory.private_kib += kib;
    }
    return memory;
}

long cpu_ticks(pid_t pid) {
    std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Field 3 (the state) is the first field after ") ". Skipping fields 3 to 13 leaves utime and
    // stime, both counted in clock ticks.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return utime + stime;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // Matches may overlap because the next search starts at at + 1. For example, "aa" is found
    // twice in "aaa".
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

void poll_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace fw::test

#include "platform/linux/keys/wayland/remote_desktop_portal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/concat.h"

namespace fw {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* remote_desktop = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 keyboard_device = 1;
constexpr guint32 persist_until_revoked = 2;
constexpr int call_timeout_ms = 10000;

Error take(GError* error, const char* fallback = "D-Bus") {
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    return Error{text};
}

std::string string_value(GVariant* dict, const char* key) {
    GVariant* value = g_variant_lookup_value(dict, key, nullptr);
    if (!value) return {};
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return out;
}

guint32 uint_value(GVariant* dict, const char* key) {
    guint32 out = 0;
    if (!g_variant_lookup(dict, key, "u", &out)) return 0;
    return out;
}

// Subscribes on the thread-default main context to the loss of name's owner.
template <class Data>
guint watch_owner_loss(GDBusConnection* bus, const std::string& name,
                       void (*lost)(const std::string& name, Data* data), Data* data,
                       GDestroyNotify free_data) {
    struct Watch {
        void (*lost)(const std::string&, Data*);
        Data* data;
        GDestroyNotify free_data;
    };
    return g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer user) {
            const gchar* changed = nullptr;
            const gchar* old_owner = nullptr;
            const gchar* new_owner = nullptr;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
            g_variant_get(parameters, "(&s&s&s)", &changed, &old_owner, &new_owner);
            auto* watch = static_cast<Watch*>(user);
            if (*new_owner == '\0') watch->lost(changed, watch->data);
        },
        new Watch{lost, data, free_data},
        [](gpointer user) {
            auto* watch = static_cast<Watch*>(user);
            if (watch->free_data) watch->free_data(watch->data);
            delete watch;
        });
}

std::string left_text(const std::string& name) {
    return concat("o portal saiu do barramento (", name, ")");
}

// Portal calls answer later, with a Response signal on a request object whose path follows
// from our bus name and a token of ours. The signal is awaited on a private main context,
// along with the portal and its backends leaving the bus.
class Requests {
public:
    Requests(GDBusConnection* bus, const std::vector<std::string>& watched,
             std::chrono::steady_clock::time_point deadline)
        : m_bus(bus), m_context(g_main_context_new()), m_deadline(deadline) {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        m_prefix = concat("/org/freedesktop/portal/desktop/request/", sender, "/");
        g_main_context_push_thread_default(m_context);
        for (const std::string& name : watched) {
            m_watches.push_back(watch_owner_loss<std::string>(
                m_bus, name,
                [](const std::string& lost, std::string* gone) {
                    if (gone->empty()) *gone = left_text(lost);
                },
                &m_gone, nullptr));
        }
    }
    ~Requests() {
        for (guint id : m_watches) g_dbus_connection_signal_unsubscribe(m_bus, id);
        g_main_context_pop_thread_default(m_context);
        // Pending dispatches of the watches hold nothing of ours once unsubscribed.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_unref(m_context);
    }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    std::string token() { return concat("ferrowave", static_cast<long>(::getpid()), "_", ++m_count); }

    // Calls method with the parameters make_parameters builds around its options, which hold
    // a fresh handle token; the results of the response.
    template <class Make>
    Result<GVariant*, StartFailure> call(const char* method, Make make_parameters) {
        using Kind = StartFailure::Kind;
        const std::string handle = token();
        const std::string path = m_prefix + handle;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(handle.c_str()));
        Answer answer;
        const guint subscription = g_dbus_connection_signal_subscribe(
            m_bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Requests::on_response, &answer, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, portal_name, portal_path, remote_desktop, method, make_parameters(&options),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            return StartFailure{Kind::Failed, take(error).text};
        }
        g_variant_unref(reply);
        // Wakes the wait now and then, so a bus that went away or the deadline ends it.
        GSource* tick = g_timeout_source_new(200);
        g_source_set_callback(tick, &Requests::keep_ticking, nullptr, nullptr);
        g_source_attach(tick, m_context);
        bool late = false;
        while (!answer.done && m_gone.empty() && !g_dbus_connection_is_closed(m_bus)) {
            if (std::chrono::steady_clock::now() >= m_deadline) {
                late = true;
                break;
            }
            g_main_context_iteration(m_context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        g_dbus_connection_signal_unsubscribe(m_bus, subscription);
        if (!answer.done) {
            if (late) {
                // Takes the dialog away.
                GVariant* closed = g_dbus_connection_call_sync(
                    m_bus, portal_name, path.c_str(), "org.freedesktop.portal.Request", "Close",
                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
                if (closed) g_variant_unref(closed);
                return StartFailure{Kind::Refused, "o pedido ficou sem resposta"};
            }
            if (!m_gone.empty()) return StartFailure{Kind::Gone, m_gone};
            return StartFailure{Kind::Gone, "a conexão com o portal caiu"};
        }
        if (answer.code != 0) {
            if (answer.results) g_variant_unref(answer.results);
            if (answer.code == 1) return StartFailure{Kind::Refused, "o pedido foi recusado"};
            return StartFailure{Kind::Refused,
                                concat("o portal encerrou o pedido (", answer.code, ")")};
        }
        return answer.results;
    }

private:
    struct Answer {
        bool done = false;
        guint32 code = 2;
        GVariant* results = nullptr;
    };

    static gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        g_variant_get(parameters, "(u@a{sv})", &answer->code, &answer->results);
        answer->done = true;
    }

    GDBusConnection* m_bus;
    GMainContext* m_context;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_prefix;
    unsigned m_count = 0;
    std::vector<guint> m_watches;
    std::string m_gone;  // why the wait must end: the portal or a backend left
};

void close_session(GDBusConnection* bus, const std::string& handle) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal_name, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

bool desktop_matches(const std::string& use_in) {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    if (!current) return false;
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::set<std::string> desktops;
    std::string all = lower(current);
    for (std::size_t start = 0; start <= all.size();) {
        const std::size_t end = std::min(all.find(':', start), all.size());
        desktops.insert(all.substr(start, end - start));
        start = end + 1;
    }
    std::string wanted = lower(use_in);
    for (std::size_t start = 0; start <= wanted.size();) {
        const std::size_t end = std::min(wanted.find(';', start), wanted.size());
        if (desktops.count(wanted.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// A session ends with the connection that made it.
Result<GDBusConnection*> open_private_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return take(error);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return take(error);
    return bus;
}

void close_private_bus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

std::vector<std::string> remote_desktop_backends() {
    std::vector<std::string> matching;
    std::vector<std::string> all;
    std::vector<std::string> folders;
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        folders.push_back(std::string(*dir) + "/xdg-desktop-portal/portals");
    }
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().extension() != ".portal") continue;
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, entry.path().c_str(), G_KEY_FILE_NONE, nullptr)) {
                gchar* name = g_key_file_get_string(file, "portal", "DBusName", nullptr);
                gchar* interfaces = g_key_file_get_string(file, "portal", "Interfaces", nullptr);
                gchar* use_in = g_key_file_get_string(file, "portal", "UseIn", nullptr);
                if (name && interfaces &&
                    std::string(interfaces).find("org.freedesktop.impl.portal.RemoteDesktop") !=
                        std::string::npos &&
                    std::find(all.begin(), all.end(), name) == all.end()) {
                    all.push_back(name);
                    if (use_in && desktop_matches(use_in)) matching.push_back(name);
                }
                g_free(name);
                g_free(interfaces);
                g_free(use_in);
            }
            g_key_file_free(file);
        }
    }
    return matching.empty() ? all : matching;
}

Result<RemoteDesktopOffer> probe_remote_desktop_portal() {
    auto bus = open_private_session_bus();
    if (!bus) return bus.error();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", remote_desktop), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, &error);
    close_private_bus(*bus);
    if (!reply) return take(error);
    GVariant* properties = g_variant_get_child_value(reply, 0);
    RemoteDesktopOffer offer;
    offer.version = uint_value(properties, "version");
    offer.keyboard = (uint_value(properties, "AvailableDeviceTypes") & keyboard_device) != 0;
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (offer.version == 0) return Error{"o portal não tem RemoteDesktop"};
    return offer;
}

Result<std::unique_ptr<RemoteDesktopSession>, StartFailure> RemoteDesktopSession::start(
    const Options& options) {
    using Kind = StartFailure::Kind;
    auto opened = open_private_session_bus();
    if (!opened) return StartFailure{Kind::Failed, opened.error().text};
    GDBusConnection* bus = *opened;
    std::string handle;
    std::string token;
    std::vector<std::string> watched = options.backends;
    watched.push_back(portal_name);
    {
        Requests requests(bus, watched, std::chrono::steady_clock::now() + options.answer_limit);
        auto created = requests.call("CreateSession", [&](GVariantBuilder* parameters) {
            g_variant_builder_add(parameters, "{sv}", "session_handle_token",
                                  g_variant_new_string(requests.token().c_str()));
            return g_variant_new("(@a{sv})", g_variant_builder_end(parameters));
        });
        if (!created) {
            close_private_bus(bus);
            return created.error();
        }
        handle = string_value(*created, "session_handle");
        g_variant_unref(*created);
        if (handle.empty()) {
            close_private_bus(bus);
            return StartFailure{Kind::Failed, "o portal não deu a sessão"};
        }

        auto fail = [&](StartFailure failure)
            -> Result<std::unique_ptr<RemoteDesktopSession>, StartFailure> {
            if (!g_dbus_connection_is_closed(bus)) close_session(bus, handle);
            close_private_bus(bus);
            return failure;
        };
        auto selected = requests.call("SelectDevices", [&](GVariantBuilder* parameters) {
            g_variant_builder_add(parameters, "{sv}", "types",
                                  g_variant_new_uint32(keyboard_device));
            if (options.version >= 2) {
                g_variant_builder_add(parameters, "{sv}", "persist_mode",
                                      g_variant_new_uint32(persist_until_revoked));
                if (!options.restore_token.empty()) {
                    g_variant_builder_add(parameters, "{sv}", "restore_token",
                                          g_variant_new_string(options.restore_token.c_str()));
                }
            }
            return g_variant_new("(o@a{sv})", handle.c_str(), g_variant_builder_end(parameters));
        });
        if (!selected) return fail(selected.error());
        g_variant_unref(*selected);

        auto started = requests.call("Start", [&](GVariantBuilder* parameters) {
            return g_variant_new("(os@a{sv})", handle.c_str(), "",
                                 g_variant_builder_end(parameters));
        });
        if (!started) return fail(started.error());
        const guint32 devices = uint_value(*started, "devices");
        token = string_value(*started, "restore_token");
        g_variant_unref(*started);
        if ((devices & keyboard_device) == 0) {
            return fail(StartFailure{Kind::Refused, "o portal não deu o teclado"});
        }
    }
    std::unique_ptr<RemoteDesktopSession> session(new RemoteDesktopSession(bus, handle, options));
    session->m_restore_token = token;
    session->watch();
    return session;
}

struct RemoteDesktopSession::End {
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::function<void(const std::string&)> notify;
    std::string reason;
    bool unheard = false;  // ended before anyone listened
};

RemoteDesktopSession::RemoteDesktopSession(GDBusConnection* bus, std::string handle,
                                           const Options& options)
    : m_bus(bus),
      m_handle(std::move(handle)),
      m_end(std::make_shared<End>()),
      m_backends(options.backends) {
    m_backends.push_back(portal_name);
}

void RemoteDesktopSession::mark_ended(const std::shared_ptr<End>& end, const std::string& reason) {
    if (end->ended.exchange(true)) return;
    std::function<void(const std::string&)> notify;
    {
        std::lock_guard lock(end->mutex);
        end->reason = reason;
        if (end->notify) {
            notify = end->notify;
        } else {
            end->unheard = true;
        }
    }
    if (notify) notify(reason);
}

void RemoteDesktopSession::on_end(std::function<void(const std::string&)> notify) {
    std::string missed;
    {
        std::lock_guard lock(m_end->mutex);
        m_end->notify = notify;
        if (!m_end->unheard) return;
        m_end->unheard = false;
        missed = m_end->reason;
    }
    notify(missed);
}

// Delivered on the program's main loop; they only mark the session as ended.
void RemoteDesktopSession::watch() {
    auto free_end = [](gpointer data) { delete static_cast<std::shared_ptr<End>*>(data); };
    m_watches.push_back(g_dbus_connection_signal_subscribe(
        m_bus, portal_name, "org.freedesktop.portal.Session", "Closed", m_handle.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
            mark_ended(*static_cast<std::shared_ptr<End>*>(data), "o portal encerrou a sessão");
        },
        new std::shared_ptr<End>(m_end), free_end));
    for (const std::string& name : m_backends) {
        m_watches.push_back(watch_owner_loss<std::shared_ptr<End>>(
            m_bus, name,
            [](const std::string& lost, std::shared_ptr<End>* end) {
                mark_ended(*end, left_text(lost));
            },
            new std::shared_ptr<End>(m_end), free_end));
    }
}

bool RemoteDesktopSession::ended() const { return m_end->ended.load(); }

RemoteDesktopSession::~RemoteDesktopSession() {
    for (guint id : m_watches) g_dbus_connection_signal_unsubscribe(m_bus, id);
    if (!ended() && !g_dbus_connection_is_closed(m_bus)) close_session(m_bus, m_handle);
    close_private_bus(m_bus);
}

void RemoteDesktopSession::close() {
    if (!m_end->ended.exchange(true) && !g_dbus_connection_is_closed(m_bus)) {
        close_session(m_bus, m_handle);
    }
}

namespace {

GDBusMessage* key_message(const std::string& handle, std::uint32_t code, bool down) {
    GDBusMessage* message = g_dbus_message_new_method_call(portal_name, portal_path,
                                                           remote_desktop, "NotifyKeyboardKeycode");
    g_dbus_message_set_body(message, g_variant_new("(oa{sv}iu)", handle.c_str(), nullptr,
                                                   static_cast<gint32>(code), down ? 1u : 0u));
    return message;
}

}  // namespace

void RemoteDesktopSession::send_keycode(std::uint32_t evdev_code, bool down) {
    if (ended()) return;
    GDBusMessage* message = key_message(m_handle, evdev_code, down);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    GError* error = nullptr;
    if (!g_dbus_connection_send_message(m_bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        &error)) {
        mark_ended(m_end, take(error).text);
    }
    g_object_unref(message);
}

Result<void> RemoteDesktopSession::send_keycode_and_wait(std::uint32_t evdev_code, bool down) {
    const KeyEvent event[] = {{evdev_code, down}};
    auto sent = send_keycodes(event);
    if (!sent) return sent.error();
    return {};
}

Result<std::vector<std::size_t>> RemoteDesktopSession::send_keycodes(
    std::span<const KeyEvent> events) {
    if (ended()) return Error{"a sessão do portal terminou"};
    struct Answers {
        std::size_t left = 0;
        std::vector<std::pair<guint32, std::size_t>> serials;  // the answer's, the event's index
        GError* error = nullptr;
    };
    struct Pending {
        Answers* answers;
        std::size_t index;
    };
    Answers answers;
    answers.left = events.size();
    answers.serials.reserve(events.size());  // the answers' callback allocates nothing
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (std::size_t i = 0; i < events.size(); ++i) {
        GDBusMessage* message = key_message(m_handle, events[i].evdev_code, events[i].down);
        g_dbus_connection_send_message_with_reply(
            m_bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, call_timeout_ms, nullptr, nullptr,
            [](GObject* bus, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                Answers& answers = *pending->answers;
                GError* error = nullptr;
                GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
                    G_DBUS_CONNECTION(bus), result, &error);
                if (reply && !g_dbus_message_to_gerror(reply, &error)) {
                    answers.serials.emplace_back(g_dbus_message_get_serial(reply), pending->index);
                }
                if (reply) g_object_unref(reply);
                if (error && !answers.error) {
                    answers.error = error;
                } else if (error) {
                    g_error_free(error);
                }
                --answers.left;
                delete pending;
            },
            new Pending{&answers, i});
        g_object_unref(message);
    }
    while (answers.left > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (answers.error) {
        const bool slow = g_error_matches(answers.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        Error failure = take(answers.error);
        if (!slow) mark_ended(m_end, failure.text);
        return failure;
    }
    // Serials count up per connection and may wrap: compared by their distance to one of them.
    const guint32 first = answers.serials.empty() ? 0 : answers.serials.front().first;
    std::sort(
        answers.serials.begin(), answers.serials.end(), [first](const auto& x, const auto& y) {
            return static_cast<gint32>(x.first - first) < static_cast<gint32>(y.first - first);
        });
    std::vector<std::size_t> order;
    for (const auto& [serial, index] : answers.serials) order.push_back(index);
    return order;
}

}  // namespace fw

// A D-Bus service played by a test: one interface at one path under a well-known name, on a
// private connection to a bus, answered from a thread of the service's own.
#pragma once

#include <functional>
#include <string>
#include <thread>

using GDBusConnection = struct _GDBusConnection;
using GDBusMethodInvocation = struct _GDBusMethodInvocation;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;
using GVariant = struct _GVariant;

namespace fw::test {

class BusService {
public:
    // Answers each call of the interface, on the service's thread; the invocation must be
    // answered.
    using Call = std::function<void(const std::string& method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation)>;
    // The value of a property of the interface (a new floating variant), on the service's
    // thread.
    using Property = std::function<GVariant*(const std::string& name)>;

    // interface_xml: a D-Bus introspection <node> whose first interface is served.
    BusService(const std::string& address, const std::string& name, std::string path,
               const std::string& interface_xml, Call call, Property property = {});
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Whether it got on the bus, with its object and its name.
    bool ready() const { return m_ready; }
    // Emits a signal of the interface from the path, to every listener; takes a floating
    // parameters variant. Any thread.
    void emit(const std::string& signal, GVariant* parameters);

private:
    struct Callbacks;

    std::string m_path;
    std::string m_interface;
    Call m_call;
    Property m_property;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    unsigned m_object = 0;
    bool m_ready = false;
    std::thread m_thread;
};

}  // namespace fw::test

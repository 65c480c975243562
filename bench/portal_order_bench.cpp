// In which order the RemoteDesktop portal passes on key events sent together, on headless
// mutter: batches of letters, each pressed and released, and what dbus-monitor saw each hop
// carry. The time is one batch's round trip. Counters: moved_pct, the share of events the
// portal's backend got at another place than they were sent in; answers_wrong, the events whose
// place by the portal's answers differs from the backend's (the injector relies on it being 0);
// mutter_moved, the events mutter got at another place than the backend sent them in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/keys/wayland/portal_key_pacer.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "wayland/wayland_desktop.h"

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::uint32_t, bool>>;

// The letters of the us layout by evdev code, in an order that never repeats a key soon.
constexpr std::uint32_t letters[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                     33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};

// The key events of each hop in dbus-monitor's text: the program's calls to the portal, the
// portal's to its backend and the backend's to mutter.
struct Hops {
    Events program, backend, mutter;
};

Hops read_hops(const std::string& text) {
    Hops hops;
    std::istringstream in(text);
    Events* hop = nullptr;
    std::vector<long> values;
    auto flush = [&] {
        if (hop && values.size() >= 2) {
            hop->emplace_back(values[values.size() - 2], values.back() != 0);
        }
        hop = nullptr;
        values.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(" ")) {
            flush();
            if (line.find("member=NotifyKeyboardKeycode") == std::string::npos) continue;
            if (line.find("interface=org.freedesktop.portal.RemoteDesktop;") != std::string::npos) {
                hop = &hops.program;
            } else if (line.find("interface=org.freedesktop.impl.portal.RemoteDesktop;") !=
                       std::string::npos) {
                hop = &hops.backend;
            } else if (line.find("interface=org.gnome.Mutter.RemoteDesktop.Session;") !=
                       std::string::npos) {
                hop = &hops.mutter;
            }
            continue;
        }
        if (!hop) continue;
        std::istringstream words(line);
        std::string type, value;
        words >> type >> value;
        if (type == "int32" || type == "uint32") values.push_back(std::stol(value));
        if (type == "boolean") values.push_back(value == "true");
    }
    flush();
    return hops;
}

std::size_t differing(const Events& a, const Events& b) {
    std::size_t count = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) count += a[i] != b[i];
    return count;
}

void BM_PortalPassesOnABatch(benchmark::State& state) {
    const auto keys = static_cast<std::size_t>(state.range(0));
    fw::test::WaylandDesktop desktop("us");
    if (!desktop.running()) return state.SkipWithError("no desktop");
    std::unique_ptr<fw::RemoteDesktopSession> session;
    std::thread asking([&] {
        auto started = fw::RemoteDesktopSession::start({});
        if (started) session = std::move(*started);
    });
    const bool answered = desktop.answer_consent(true).ok();
    asking.join();
    if (!answered || !session) return state.SkipWithError("no session");

    fw::test::TempDir dir;
    pid_t monitor = fw::test::spawn_child(
        {"dbus-monitor", "--address", desktop.session_bus(),
         "interface='org.freedesktop.portal.RemoteDesktop'",
         "interface='org.freedesktop.impl.portal.RemoteDesktop'",
         "interface='org.gnome.Mutter.RemoteDesktop.Session'"},
        dir / "monitor.log");
    // It says so once it watches.
    if (!fw::test::eventually([&] { return !fw::test::read_file(dir / "monitor.log").empty(); },
                              10s)) {
        return state.SkipWithError("no dbus-monitor");
    }

    Events told;  // by the portal's answers
    std::size_t next = 0;
    for (auto _ : state) {
        std::vector<fw::PortalKeyEvent> batch;
        for (std::size_t i = 0; i < keys; ++i, ++next) {
            const std::uint32_t code = letters[(next * 7) % std::size(letters)];
            batch.push_back({code, true});
            batch.push_back({code, false});
        }
        // Then the releases that overtook their press, as the injector sends them.
        while (!batch.empty()) {
            auto order = session->send_keycodes(batch);
            if (!order) return state.SkipWithError(order.error().text.c_str());
            for (std::size_t i : *order) told.emplace_back(batch[i].evdev_code, batch[i].down);
            batch = fw::overtaken_releases(batch, *order);
        }
    }
    Hops hops;
    (void)fw::test::eventually(
        [&] {
            hops = read_hops(fw::test::read_file(dir / "monitor.log"));
            return hops.mutter.size() >= told.size();
        },
        30s);
    fw::test::stop_child(monitor);
    state.counters["moved_pct"] =
        100.0 * static_cast<double>(differing(hops.program, hops.backend)) /
        static_cast<double>(std::max<std::size_t>(1, told.size()));
    state.counters["answers_wrong"] = static_cast<double>(differing(told, hops.backend));
    state.counters["mutter_moved"] = static_cast<double>(differing(hops.backend, hops.mutter));
}

// Argument: letters per batch. 1: a key's press with its release right behind.
BENCHMARK(BM_PortalPassesOnABatch)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

}  // namespace

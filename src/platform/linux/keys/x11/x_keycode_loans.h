// Keycodes without a symbol, lent to the symbols the keyboard map lacks (é, €, F13, ...).
// Thread: any injector's thread; the give-back after idle runs on "ferrowave-keys".
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace fw {

// Whether a borrowed symbol may sit on the Shift level of its keycode: typed text holds Shift
// for it, a hotkey's key must be reachable without it.
enum class KeyLevel { PlainOnly, ShiftAllowed };

struct LentKey {
    KeyCode code = 0;
    bool shifted = false;
};

// An X client resolves a key press with the map it fetches after MappingNotify, which may be
// long after the keys were sent; only a map that still holds the symbol then gives the right
// key. So a lent keycode keeps its symbols while injectors work and until the keyboard has
// been idle for `keep`, and only then goes back to having no symbol. Each keycode carries up
// to two symbols (plain and Shift); when all are taken, the least recently used is lent again.
class KeycodeLoans : public std::enable_shared_from_this<KeycodeLoans> {
public:
    explicit KeycodeLoans(std::chrono::milliseconds keep) : m_keep(keep) {}
    // Gives every keycode back.
    ~KeycodeLoans();
    KeycodeLoans(const KeycodeLoans&) = delete;
    KeycodeLoans& operator=(const KeycodeLoans&) = delete;

    // An injector on this display starts or ends; nothing is given back while one works.
    void begin(const std::string& display_name);
    void end();

    // The lent keycode that carries sym, marked as just used.
    std::optional<LentKey> find(KeySym sym, KeyLevel level);
    // Keycodes currently lent, which the caller's copy of the map may show wrongly.
    std::vector<KeyCode> lent_codes();
    // Forgets the loans whose keycode no longer carries its symbol (plain_now gives a code's
    // first symbol on the map as it is now), as after the layout was changed.
    void forget_remapped(const std::function<KeySym(KeyCode)>& plain_now);
    // Lends a keycode to sym: one of free_codes (codes with no symbol in the caller's map)
    // that is not lent yet, else the Shift level of a lent keycode that carries one symbol,
    // else the least recently used keycode. The failure texts name the key as name.
    Result<LentKey> lend(KeySym sym, KeyLevel level, const std::vector<KeyCode>& free_codes,
                         const std::string& name);

    // Gives every lent keycode back now: at the end of the program, and in tests.
    void give_back();

private:
    struct Loan {
        KeyCode code = 0;
        KeySym syms[2] = {NoSymbol, NoSymbol};
        std::uint64_t used = 0;
        // A hotkey's key: Shift with it must still give its symbol, so no second one.
        bool plain_only = false;
    };

    Loan* loan_of(KeyCode code);
    Result<LentKey> remap(Loan& loan, KeySym plain, KeySym shifted, bool use_shift);
    void give_back_locked();
    void start_returner_locked();
    void returner();

    const std::chrono::milliseconds m_keep;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_display_name;
    Display* m_display = nullptr;  // our own connection, used only under m_mutex
    std::vector<Loan> m_loans;
    std::uint64_t m_uses = 0;
    int m_users = 0;
    std::chrono::steady_clock::time_point m_idle_since;
    bool m_returner_running = false;
    bool m_returner_failed = false;
};

}  // namespace fw

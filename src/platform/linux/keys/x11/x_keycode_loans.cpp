#include "platform/linux/keys/x11/x_keycode_loans.h"

#include <algorithm>

#include "core/concat.h"
#include "core/thread.h"

namespace fw {

KeycodeLoans::~KeycodeLoans() { give_back_locked(); }

void KeycodeLoans::begin(const std::string& display_name) {
    std::lock_guard lock(m_mutex);
    if (display_name != m_display_name) {
        give_back_locked();
        m_display_name = display_name;
    }
    ++m_users;
}

void KeycodeLoans::end() {
    std::lock_guard lock(m_mutex);
    if (--m_users > 0) return;
    m_idle_since = std::chrono::steady_clock::now();
    if (m_returner_failed) give_back_locked();
    m_changed.notify_all();
}

KeycodeLoans::Loan* KeycodeLoans::loan_of(KeyCode code) {
    for (Loan& loan : m_loans) {
        if (loan.code == code) return &loan;
    }
    return nullptr;
}

std::optional<LentKey> KeycodeLoans::find(KeySym sym, KeyLevel level) {
    std::lock_guard lock(m_mutex);
    for (Loan& loan : m_loans) {
        const bool plain = loan.syms[0] == sym;
        if (plain || (level == KeyLevel::ShiftAllowed && loan.syms[1] == sym)) {
            loan.used = ++m_uses;
            if (level == KeyLevel::PlainOnly) loan.plain_only = true;
            return LentKey{loan.code, !plain};
        }
    }
    return std::nullopt;
}

std::vector<KeyCode> KeycodeLoans::lent_codes() {
    std::lock_guard lock(m_mutex);
    std::vector<KeyCode> codes;
    for (const Loan& loan : m_loans) codes.push_back(loan.code);
    return codes;
}

void KeycodeLoans::forget_remapped(const std::function<KeySym(KeyCode)>& plain_now) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_loans, [&](const Loan& loan) { return plain_now(loan.code) != loan.syms[0]; });
}

Result<LentKey> KeycodeLoans::lend(KeySym sym, KeyLevel level,
                                   const std::vector<KeyCode>& free_codes,
                                   const std::string& name) {
    if (auto found = find(sym, level)) return *found;
    std::lock_guard lock(m_mutex);
    if (!m_display) m_display = XOpenDisplay(m_display_name.c_str());
    if (!m_display) return Error{concat("não abriu o display X \"", m_display_name, "\"")};
    start_returner_locked();
    for (KeyCode code : free_codes) {
        if (loan_of(code)) continue;
        m_loans.push_back(Loan{code, {NoSymbol, NoSymbol}, 0, level == KeyLevel::PlainOnly});
        return remap(m_loans.back(), sym, sym, false);
    }
    const auto by_use = [](const Loan& a, const Loan& b) { return a.used < b.used; };
    if (level == KeyLevel::ShiftAllowed) {
        Loan* single = nullptr;
        for (Loan& loan : m_loans) {
            if (loan.plain_only || loan.syms[0] != loan.syms[1]) continue;
            if (!single || by_use(loan, *single)) single = &loan;
        }
        if (single) return remap(*single, single->syms[0], sym, true);
    }
    if (m_loans.empty()) return Error{concat("nenhum código de tecla livre para ", name)};
    // NOTE: a client that has not yet read a press of this keycode will see the new symbol;
    // the least recently used keycode makes that least likely.
    Loan& oldest = *std::min_element(m_loans.begin(), m_loans.end(), by_use);
    oldest.plain_only = level == KeyLevel::PlainOnly;
    return remap(oldest, sym, sym, false);
}

Result<LentKey> KeycodeLoans::remap(Loan& loan, KeySym plain, KeySym shifted, bool use_shift) {
    KeySym syms[2] = {plain, shifted};
    XChangeKeyboardMapping(m_display, loan.code, 2, syms, 1);
    // Once the server has the new map, key events from any connection resolve with it.
    XSync(m_display, False);
    loan.syms[0] = plain;
    loan.syms[1] = shifted;
    loan.used = ++m_uses;
    return LentKey{loan.code, use_shift};
}

void KeycodeLoans::give_back() {
    std::lock_guard lock(m_mutex);
    give_back_locked();
    m_changed.notify_all();
}

// NOTE: this talks to the X server under the lock, so that no injector can start using a
// keycode while it is being given back; it is one short round trip per keycode.
void KeycodeLoans::give_back_locked() {
    if (!m_loans.empty() && !m_display) m_display = XOpenDisplay(m_display_name.c_str());
    if (m_display) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        for (const Loan& loan : m_loans) {
            // A keycode that someone else has mapped since is theirs now.
            int per_code = 0;
            KeySym* now = XGetKeyboardMapping(m_display, loan.code, 1, &per_code);
            const bool ours = now && per_code > 0 && now[0] == loan.syms[0];
            if (now) XFree(now);
            if (ours) XChangeKeyboardMapping(m_display, loan.code, 2, none, 1);
        }
        XSync(m_display, False);
        XCloseDisplay(m_display);
        m_display = nullptr;
    }
    m_loans.clear();
}

void KeycodeLoans::start_returner_locked() {
    if (m_returner_running || m_returner_failed) return;
    m_returner_running = true;
    auto self = shared_from_this();
    if (!spawn_detached("ferrowave-keys", [self] { self->returner(); })) {
        // Without the thread, keycodes go back as soon as no injector works.
        m_returner_running = false;
        m_returner_failed = true;
    }
}

void KeycodeLoans::returner() {
    std::unique_lock lock(m_mutex);
    while (!m_loans.empty()) {
        if (m_users > 0) {
            m_changed.wait(lock);
            continue;
        }
        const auto due = m_idle_since + m_keep;
        if (std::chrono::steady_clock::now() >= due) {
            give_back_locked();
            break;
        }
        m_changed.wait_until(lock, due);
    }
    m_returner_running = false;
}

}  // namespace fw

// The key injector on X11 through the XTEST extension.
#pragma once

#include <chrono>
#include <memory>

#include "platform/key_injector.h"

namespace fw {

class KeycodeLoans;
struct XTestHeldKeys;

// Each injector opens its own display connection; creation fails when no display can be
// opened or it lacks XTEST. The prompt setting has no meaning on X11. Symbols missing from the
// keyboard map borrow empty keycodes, shared by all injectors of the factory and given back
// once no injector has worked for keep_borrowed_keys, on give_back_keys() and at the end.
// Text follows the layout the server has active, and types its case whatever Caps Lock is.
class XTestKeyInjectorFactory final : public KeyInjectorFactory {
public:
    explicit XTestKeyInjectorFactory(
        std::chrono::milliseconds keep_borrowed_keys = std::chrono::seconds(10));
    ~XTestKeyInjectorFactory() override;

    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) override;
    void give_back_keys() override;
    void stop_keys() override;

private:
    std::shared_ptr<KeycodeLoans> m_loans;
    std::shared_ptr<XTestHeldKeys> m_held;
};

}  // namespace fw

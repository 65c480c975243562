// The key injector on X11 through the XTEST extension.
#pragma once

#include "platform/key_injector.h"

namespace fw {

// Each injector opens its own display connection; creation fails when no display can be
// opened or it lacks XTEST. The prompt setting has no meaning on X11.
class XTestKeyInjectorFactory final : public KeyInjectorFactory {
public:
    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) override;
};

}  // namespace fw

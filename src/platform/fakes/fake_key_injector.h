// An in-memory injector for tests: records every operation, fails where it is told to.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_injector.h"

namespace fw {

class FakeKeyInjectorFactory final : public KeyInjectorFactory {
public:
    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) override;

    // Every create fails with text from now on.
    void fail_create(std::string text);
    // The operation recorded as event ("press Shift", "type abc", ...) fails with text.
    void fail(std::string event, std::string text);

    // "create", "press Command", "release Command", "click Char(k)", "type <text>",
    // "media playPause", "drop", in the order they happened. A failed operation is recorded too.
    std::vector<std::string> events() const;
    std::vector<TrustPrompt> prompts() const;

private:
    class Injector;
    Result<void> record(std::string event);

    mutable std::mutex m_mutex;
    std::optional<std::string> m_create_error;
    std::map<std::string, std::string> m_failures;
    std::vector<std::string> m_events;
    std::vector<TrustPrompt> m_prompts;
};

}  // namespace fw

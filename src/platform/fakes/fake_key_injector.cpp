/*
 * The factory hands out Injector objects that forward every operation to record, which appends the
 * event text under the mutex and returns the failure scripted for that exact text, if any. create
 * logs the prompt and checks the create error first, then records "create" itself, so a failure
 * scripted for "create" also fails creation. Each injector holds a reference to its factory, so
 * the factory must outlive every injector it made.
 */
#include "platform/fakes/fake_key_injector.h"

namespace fw {

class FakeKeyInjectorFactory::Injector final : public KeyInjector {
public:
    explicit Injector(FakeKeyInjectorFactory& factory) : m_factory(factory) {}
    // The result is discarded, so a failure scripted for "drop" is logged but never reaches
    // anyone.
    ~Injector() override { (void)m_factory.record("drop"); }

    Result<void> press(const KeyboardKey& key) override {
        return m_factory.record("press " + key_name(key));
    }
    Result<void> release(const KeyboardKey& key) override {
        return m_factory.record("release " + key_name(key));
    }
    Result<void> click(const KeyboardKey& key) override {
        return m_factory.record("click " + key_name(key));
    }
    Result<void> type_text(std::string_view utf8) override {
        return m_factory.record("type " + std::string(utf8));
    }
    Result<void> click_media(MediaKey key) override {
        return m_factory.record("media " + std::string(media_key_name(key)));
    }

private:
    FakeKeyInjectorFactory& m_factory;
};

// The prompt is logged even when creation then fails.
Result<std::unique_ptr<KeyInjector>> FakeKeyInjectorFactory::create(TrustPrompt prompt) {
    {
        std::lock_guard lock(m_mutex);
        m_prompts.push_back(prompt);
        if (m_create_error) return Error{*m_create_error};
    }
    if (auto made = record("create"); !made) return made.error();
    return std::unique_ptr<KeyInjector>(std::make_unique<Injector>(*this));
}

void FakeKeyInjectorFactory::fail_create(std::string text) {
    std::lock_guard lock(m_mutex);
    m_create_error = std::move(text);
}

void FakeKeyInjectorFactory::fail(std::string event, std::string text) {
    std::lock_guard lock(m_mutex);
    m_failures[std::move(event)] = std::move(text);
}

std::vector<std::string> FakeKeyInjectorFactory::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<TrustPrompt> FakeKeyInjectorFactory::prompts() const {
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

// Matching is by the whole string: fail("press Shift", t) fails that press (still logged) but not
// "release Shift".
Result<void> FakeKeyInjectorFactory::record(std::string event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    if (auto it = m_failures.find(event); it != m_failures.end()) return Error{it->second};
    return {};
}

}  // namespace fw

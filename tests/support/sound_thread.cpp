#include "support/sound_thread.h"

#include <optional>

namespace fw::test {

SoundThread::SoundThread(AudioHost& host, bool virtual_mic) {
    auto [commands, inbox] = make_queue<SoundCommand>();
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    m_commands = std::move(commands);
    m_engine_tx = std::move(engine_tx);
    m_engine_rx = std::move(engine_rx);
    m_thread = std::thread([this, &host, virtual_mic, rx = std::move(inbox)]() mutable {
        sound_thread_main(std::move(rx), m_engine_tx, m_page_events, host, m_clock, std::nullopt,
                          virtual_mic);
    });
}

void SoundThread::stop() {
    m_commands = Sender<SoundCommand>();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace fw::test

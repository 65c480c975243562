// Who records what a sink plays, followed through the server's source-output events: the
// watches of one PulseAudioHost. Everything here runs with the session's mainloop lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio_host.h"
#include "platform/linux/audio/pulse_session.h"

namespace fw {

class PulseRecorders {
public:
    struct Watch;

    // A watch of the sink whose monitor source is monitor; it asks the server at once. The
    // session must hold this registry in its event handlers: the watch keeps the session, and so
    // the mainloop and the registry outlive every callback.
    std::unique_ptr<RecorderWatch> watch(std::shared_ptr<PulseSession> session,
                                         std::uint32_t monitor, std::function<void()> changed);

    // Mainloop thread: a source output came, changed or went.
    void source_output_changed();
    // Mainloop thread: the connection is gone; every watch says recorded from now on.
    void connection_lost();

    void forget(Watch* watch);

private:
    std::vector<Watch*> m_watches;
};

}  // namespace fw

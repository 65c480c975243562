#include "support/sine_source.h"

#include "support/temp_dir.h"

namespace fw::bench {

bool add_sine_source(test::PulseServer& server, const std::string& name,
                     const std::string& description, double frequency) {
    const std::string hz = std::to_string(static_cast<int>(frequency));
    if (server.kind() == test::AudioServerKind::PulseAudio) {
        // A remapped source over a null sink that the server's own sine plays into: the device
        // runs at the pace its readers ask for, as a sound card does (module-sine-source would
        // hand out blocks of a third of a second).
        if (server.load_mic(name, description) < 0) return false;
        server.pactl("load-module module-sine sink=" + name + "_feed frequency=" + hz);
    } else {
        // PipeWire's PulseAudio server has no sine module; the daemon's test source serves.
        server.stop();
        const auto drop_in = server.config_home() / "pipewire" / "pipewire.conf.d" / "sine.conf";
        test::write_file(drop_in,
                         "context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }\n"
                         "context.objects = [\n"
                         "    { factory = adapter args = { factory.name = audiotestsrc "
                         "node.name = " + name + " node.description = " + description +
                             " media.class = Audio/Source audio.position = [ FL FR ] "
                             "object.linger = true node.param.Props = { freq = " + hz +
                             ".0 volume = 0.3 } } }\n"
                             "]\n");
        if (!server.start()) return false;
    }
    return !server.device_index("sources", name).empty();
}

}  // namespace fw::bench

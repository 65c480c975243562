// The media keys an action can press; shared by the configuration and the key injector.
#pragma once

namespace fw {

enum class MediaKey { PlayPause, Next, Previous, VolumeUp, VolumeDown, Mute };

}  // namespace fw

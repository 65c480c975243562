/*
 * Reads and writes the default devices' properties through a PropertyHost and turns host statuses
 * into message texts. read_mic_state builds the one MicState the audio thread manages, keyed by
 * the device id in decimal, and apply_mic_op parses that text back with parse_device_id before
 * writing, so both ends of a mic operation share the same id form. Volume goes to the scalar
 * volume when the device has it, else to the virtual main volume, always on the input scope.
 */
#include "audio/property_access.h"

#include <charconv>

#include "core/concat.h"
#include "core/unicode.h"

namespace fw {

namespace {

constexpr PropertyAddress input_address(std::uint32_t sel) {
    return {sel, scope::input, element_main};
}

std::string status_text(std::int32_t status, std::string_view what, std::uint32_t selector) {
    return concat("Core Audio ", status, ' ', what, ' ', hex(selector));
}

}  // namespace

std::string read_error_text(std::int32_t status, std::uint32_t selector) {
    return status_text(status, "ao ler", selector);
}

std::string write_error_text(std::int32_t status, std::uint32_t selector) {
    return status_text(status, "ao gravar", selector);
}

std::string listener_error_text(std::int32_t status, std::uint32_t selector) {
    return status_text(status, "no listener", selector);
}

Result<AudioObjectId> read_system_device(PropertyHost& host, std::uint32_t sel) {
    auto device = host.get_u32(system_object, {sel, scope::global, element_main});
    if (!device) return Error{read_error_text(device.error().status, sel)};
    // An id of 0 is reported as no default device instead of being passed on.
    if (*device == 0) return Error{"nenhum dispositivo padrão"};
    return *device;
}

std::string device_string_property(PropertyHost& host, AudioObjectId device) {
    auto name = host.get_string(device, {selector::name, scope::global, element_main});
    // A failed read and an empty result both give "?".
    if (!name || !name->has_value()) return "?";
    return lossy_utf8(**name);
}

std::vector<MicState> read_mic_state(PropertyHost& host) {
    auto device = read_system_device(host, selector::default_input);
    if (!device) return {};
    const AudioObjectId id = *device;

    MicState state;
    state.id = concat(id);
    const PropertyAddress mute = input_address(selector::mute);
    const bool has_mute = host.has(id, mute);
    // mute_settable stays false when the device has no mute or its settability cannot be read;
    // toggle_mic_mute then mutes by writing volume 0.
    if (has_mute) {
        auto settable = host.is_settable(id, mute);
        state.mute_settable = settable && *settable;
    }
    // A failed mute read counts as not muted.
    auto muted = host.get_u32(id, mute);
    state.muted = has_mute && muted && *muted != 0;

    const PropertyAddress volume = input_address(selector::volume_scalar);
    const PropertyAddress main_volume = input_address(selector::virtual_main_volume);
    std::optional<PropertyResult<float>> level;
    // The scalar volume is preferred; a device with neither property, or a failed read, reports
    // 1.0 and so counts as live unless muted.
    if (host.has(id, volume)) {
        level = host.get_f32(id, volume);
    } else if (host.has(id, main_volume)) {
        level = host.get_f32(id, main_volume);
    }
    state.volume = level && *level ? **level : 1.0f;
    return {state};
}

std::optional<AudioObjectId> parse_device_id(std::string_view text) {
    // Examples: "+42" gives 42; "" and "+" give nothing; "4x" gives nothing because end stops
    // short; "4294967296" gives nothing through result_out_of_range.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    AudioObjectId id = 0;
    // from_chars takes no sign for unsigned types and stops at the first non-digit.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

Result<void> apply_mic_op(PropertyHost& host, const std::string& id_text, const MicOp& op) {
    auto id = parse_device_id(id_text);
    if (!id) return Error{"mic inválido: " + id_text};
    const AudioObjectId device = *id;

    std::uint32_t written;
    PropertyResult<void> status;
    // written records the selector used so the error text names it; the choice follows
    // read_mic_state's order.
    if (const auto* volume = std::get_if<mic_op::Volume>(&op)) {
        if (host.has(device, input_address(selector::volume_scalar))) {
            written = selector::volume_scalar;
        } else if (host.has(device, input_address(selector::virtual_main_volume))) {
            written = selector::virtual_main_volume;
        } else {
            return Error{"mic sem controle de volume: " + device_string_property(host, device)};
        }
        status = host.set_f32(device, input_address(written), volume->level);
    } else {
        written = selector::mute;
        const bool muted = std::get<mic_op::Mute>(op).muted;
        status = host.set_u32(device, input_address(written), muted ? 1 : 0);
    }
    if (!status) return Error{write_error_text(status.error().status, written)};
    return {};
}

}  // namespace fw

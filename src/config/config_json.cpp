/*
 * Reads the configuration JSON through a source type (either raw text or an already-parsed value)
 * with one set of templated readers, and writes it back through nlohmann's ordered_json. Each
 * record is described by a RecordSpec listing its field names and required flags. A record is read
 * either as an object, where members match by name in any order, unknown members are skipped and
 * duplicates are refused, or as an array, where fields match by position. Action and PotTarget are
 * chosen by a tag, given in a "type" member or as the first array element, whose index in the tag
 * table is the variant index. Readers report failure as false, and finish_read builds the error
 * Result from s.error().
 */
#include "config/config_json.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "config/json_source.h"
#include "config/json_text_source.h"
#include "config/json_value_source.h"

namespace fw {

namespace {

using json::Kind;

// JSON tag values, in declaration order of the variants.
constexpr std::string_view ACTION_TAGS[] = {
    "hotkey",   "text",    "open",      "media",     "script",     "nextPage",        "prevPage",
    "gotoPage", "micMute", "setOutput", "playSound", "stopSounds", "toggleVirtualMic"};
// Each table's position equals the enumerator or variant index. Reading casts the matched position
// to the enum, and writing indexes the table by the enum value, so reordering one side without the
// other swaps meanings.
constexpr std::string_view POT_TARGET_TAGS[] = {"none", "master", "mic", "app", "soundboard"};
constexpr std::string_view SOUND_MODE_NAMES[] = {"toggle", "restart", "overlap"};
constexpr std::string_view MEDIA_KEY_NAMES[] = {"playPause", "next",       "previous",
                                                "volumeUp",  "volumeDown", "mute"};
// Keeps each tag table exactly as long as its variant, so any index read_name yields is a valid
// variant index, and any index() taken for writing is a valid table index.
static_assert(std::size(ACTION_TAGS) == std::variant_size_v<Action>);
static_assert(std::size(POT_TARGET_TAGS) == std::variant_size_v<PotTarget>);

// A missing required field makes an object fail. In array form, an array may end early only if
// every remaining field is optional.
struct Field {
    std::string_view name;
    bool required;
};

// expecting is the text used when the value has the wrong JSON kind; expecting_array is used when
// an array ends before a required field. A field's position is both the index handed to read_field
// and its bit in the seen mask of read_members, so count must stay below the bit width of
// unsigned.
struct RecordSpec {
    std::string_view expecting;
    std::string_view expecting_array;
    const Field* fields;
    std::size_t count;
};

// Deduces N from the array itself, so count always matches the number of fields.
template <std::size_t N>
constexpr RecordSpec record(std::string_view expecting, std::string_view expecting_array,
                            const Field (&fields)[N]) {
    return {expecting, expecting_array, fields, N};
}

// This order is the switch order in read_config: 0 version, 1 pages, 2 pots, 3 virtualMic, 4
// micDevice, 5 autostart, 6 setupDone.
constexpr Field CONFIG_FIELDS[] = {
    {"version", true},    {"pages", true},      {"pots", true},      {"virtualMic", false},
    {"micDevice", false}, {"autostart", false}, {"setupDone", false}};
constexpr Field PAGE_FIELDS[] = {{"name", true}, {"keys", true}};
constexpr Field KEY_FIELDS[] = {{"label", true}, {"action", true}};
constexpr Field POT_FIELDS[] = {{"label", true}, {"target", false}};
// This order is the case order in sound_field. Volume is index 4 and falls to that switch's
// default.
constexpr Field SOUND_FIELDS[] = {
    {"file", true}, {"mode", false}, {"loop", false}, {"hold", false}, {"volume", false}};
constexpr Field SETTINGS_FIELDS[] = {
    {"virtualMic", true}, {"micDevice", false}, {"autostart", true}};
constexpr Field KEYS_FIELD[] = {{"keys", true}};
constexpr Field TEXT_FIELD[] = {{"text", true}};
constexpr Field TARGET_FIELD[] = {{"target", true}};
constexpr Field KEY_FIELD[] = {{"key", true}};
constexpr Field COMMAND_FIELD[] = {{"command", true}};
constexpr Field INDEX_FIELD[] = {{"index", true}};
constexpr Field SET_OUTPUT_FIELDS[] = {{"id", true}, {"name", true}};
constexpr Field NAME_FIELD[] = {{"name", true}};

// These texts appear unchanged inside the error messages the source builds.
constexpr RecordSpec CONFIG_SPEC =
    record("struct Config", "struct Config with 7 elements", CONFIG_FIELDS);
constexpr RecordSpec PAGE_SPEC = record("struct Page", "struct Page with 2 elements", PAGE_FIELDS);
constexpr RecordSpec KEY_SPEC =
    record("struct KeyConfig", "struct KeyConfig with 2 elements", KEY_FIELDS);
constexpr RecordSpec POT_SPEC =
    record("struct PotConfig", "struct PotConfig with 2 elements", POT_FIELDS);
constexpr RecordSpec SOUND_SPEC =
    record("struct Sound", "struct Sound with 5 elements", SOUND_FIELDS);
constexpr RecordSpec SETTINGS_SPEC =
    record("struct Settings", "struct Settings with 3 elements", SETTINGS_FIELDS);
constexpr RecordSpec HOTKEY_SPEC = record(
    "struct variant Action::Hotkey", "struct variant Action::Hotkey with 1 element", KEYS_FIELD);
constexpr RecordSpec TEXT_SPEC =
    record("struct variant Action::Text", "struct variant Action::Text with 1 element", TEXT_FIELD);
constexpr RecordSpec OPEN_SPEC = record("struct variant Action::Open",
                                        "struct variant Action::Open with 1 element", TARGET_FIELD);
constexpr RecordSpec MEDIA_SPEC = record("struct variant Action::Media",
                                         "struct variant Action::Media with 1 element", KEY_FIELD);
constexpr RecordSpec SCRIPT_SPEC = record(
    "struct variant Action::Script", "struct variant Action::Script with 1 element", COMMAND_FIELD);
constexpr RecordSpec GOTO_PAGE_SPEC =
    record("struct variant Action::GotoPage", "struct variant Action::GotoPage with 1 element",
           INDEX_FIELD);
constexpr RecordSpec SET_OUTPUT_SPEC =
    record("struct variant Action::SetOutput", "struct variant Action::SetOutput with 2 elements",
           SET_OUTPUT_FIELDS);
constexpr RecordSpec APP_SPEC = record("struct variant PotTarget::App",
                                       "struct variant PotTarget::App with 1 element", NAME_FIELD);
// Has no fields. In object form every member is skipped, apart from a second "type" in Duplicate
// mode. In array form nothing after the tag is read, and the elements that remain are left to
// finish_array.
constexpr RecordSpec UNIT_SPEC = {"unit variant", "unit variant", nullptr, 0};

constexpr std::string_view ACTION_EXPECTING = "internally tagged enum Action";
constexpr std::string_view POT_TARGET_EXPECTING = "internally tagged enum PotTarget";

// How a "type" member is met while the members of a tagged record's variant are read: after
// the tag came first it is a second tag; after a search for the tag it is the tag itself.
enum class TypeMember { Skip, Duplicate };

// Object form. For example, reading {"file":"a","volume":50} against SOUND_SPEC gives "file" index
// 0 and bit 1, and "volume" index 4 and bit 16. That makes seen 17, and because file's bit is set,
// the required check passes. Absent fields keep whatever the target already held.
template <class Src, class ReadField>
bool read_members(Src& s, typename Src::Object& it, const RecordSpec& spec, ReadField&& read_field,
                  TypeMember type_member) {
    unsigned seen = 0;
    while (true) {
        std::string_view key;
        bool has = false;
        if (!s.next_member(it, key, has)) return false;
        if (!has) break;
        std::size_t index = 0;
        while (index < spec.count && spec.fields[index].name != key) ++index;
        if (index == spec.count) {
            // In Duplicate mode the tag was consumed just before, so another "type" is an error.
            // In Skip mode, "type" is an ordinary unknown member and is skipped.
            if (type_member == TypeMember::Duplicate && key == "type") {
                return s.fail(json::duplicate_field_text("type"));
            }
            if (!s.skip()) return false;
            continue;
        }
        if (seen & (1u << index))
            return s.fail(json::duplicate_field_text(spec.fields[index].name));
        seen |= 1u << index;
        // The member's value is next in the source, so read_field must consume exactly that one
        // value.
        if (!read_field(index)) return false;
    }
    // The check runs only after the whole object is read, and it reports the first missing field
    // in spec order, not the first one in the text.
    for (std::size_t i = 0; i < spec.count; ++i) {
        if (spec.fields[i].required && !(seen & (1u << i))) {
            return s.fail(json::missing_field_text(spec.fields[i].name));
        }
    }
    return true;
}

// Array form: element i is field i. For example, ["x"] as a KeyConfig stops at i=1 because action
// is required, and the error becomes invalid_length_text(1, "struct KeyConfig with 2 elements"). A
// Sound given as ["a"] succeeds, because fields 1 to 4 are optional.
template <class Src, class ReadField>
bool read_members(Src& s, typename Src::Array& it, const RecordSpec& spec, ReadField&& read_field,
                  TypeMember) {
    std::size_t read = 0;
    for (std::size_t i = 0; i < spec.count; ++i) {
        bool has = false;
        if (!s.next_element(it, has)) return false;
        if (!has) {
            for (std::size_t j = i; j < spec.count; ++j) {
                if (spec.fields[j].required) {
                    return s.fail(json::invalid_length_text(read, spec.expecting_array));
                }
            }
            return true;
        }
        ++read;
        if (!read_field(i)) return false;
    }
    // Elements beyond spec.count are left to finish_array.
    return s.finish_array(it);
}

// Accepts either shape for any plain record. Any other JSON kind fails with spec.expecting.
template <class Src, class ReadField>
bool read_record(Src& s, const RecordSpec& spec, ReadField&& read_field) {
    Kind kind;
    if (!s.peek(kind)) return false;
    if (kind == Kind::Object) {
        typename Src::Object it;
        return s.begin_object(it) && read_members(s, it, spec, read_field, TypeMember::Skip);
    }
    if (kind == Kind::Array) {
        typename Src::Array it;
        return s.begin_array(it) && read_members(s, it, spec, read_field, TypeMember::Skip);
    }
    return s.invalid_type(spec.expecting);
}

template <class Src>
bool read_string(Src& s, std::string& out) {
    return s.get_string(out, "a string");
}

template <class Src>
bool read_bool(Src& s, bool& out) {
    return s.get_bool(out, "a boolean");
}

// null leaves out empty; anything else is read into it by read.
template <class Src, class T, class Read>
bool read_nullable(Src& s, std::optional<T>& out, Read read) {
    Kind kind;
    if (!s.peek(kind)) return false;
    if (kind == Kind::Null) {
        out.reset();
        return s.take_null();
    }
    return read(out.emplace());
}

template <class Src>
bool read_optional_string(Src& s, std::optional<std::string>& out) {
    return read_nullable(s, out, [&](std::string& text) { return read_string(s, text); });
}

// The maximum passed to get_uint is Int's own, for example 255 for the u8 volume or 4294967295 for
// the u32 version. The narrowing cast depends on get_uint having refused larger numbers.
template <class Src, class Int>
bool read_uint(Src& s, Int& out, std::string_view type_name) {
    std::uint64_t value = 0;
    if (!s.get_uint(std::numeric_limits<Int>::max(), type_name, value)) return false;
    out = static_cast<Int>(value);
    return true;
}

// Matches by linear search, leaving the match position in index. When nothing matches, the error
// lists all N accepted names.
template <class Src, std::size_t N>
bool read_name(Src& s, const std::string_view (&names)[N], std::string_view expecting,
               std::size_t& index) {
    std::string_view value;
    if (!s.get_string_view(value, expecting)) return false;
    for (index = 0; index < N; ++index) {
        if (names[index] == value) return true;
    }
    return s.fail(json::unknown_variant_text(value, names, N));
}

// The cast assumes the enumerators run from 0 in table order. For example, "restart" matches
// position 1 and becomes SoundMode::Restart.
template <class Src, class Enum, std::size_t N>
bool read_enum(Src& s, const std::string_view (&names)[N], std::string_view expecting, Enum& out) {
    std::size_t index = 0;
    if (!read_name(s, names, expecting, index)) return false;
    out = static_cast<Enum>(index);
    return true;
}

// Returns a per-field reader that holds references to s and sound. It is shared by the PlaySound
// variant and sound_from_value, and it is only used within the call that created it.
template <class Src>
auto sound_field(Src& s, Sound& sound) {
    return [&s, &sound](std::size_t field) {
        switch (field) {
            case 0:
                return read_string(s, sound.file);
            case 1:
                return read_enum(s, SOUND_MODE_NAMES, "enum SoundMode", sound.mode);
            case 2:
                return read_bool(s, sound.looped);
            case 3:
                return read_bool(s, sound.hold);
            default:
                return read_uint(s, sound.volume, "u8");
        }
    };
}

// The members of action variant tag, from an object or from the array after its tag.
template <class Src, class It>
bool read_action_members(Src& s, It& it, std::size_t tag, Action& out, TypeMember type_member) {
    // Serves the variants that have a single string field, so the field index can be ignored.
    auto one_text = [&](const RecordSpec& spec, std::string& text) {
        return read_members(
            s, it, spec, [&](std::size_t) { return read_string(s, text); }, type_member);
    };
    // Serves the memberless variants: it assigns the empty value, then reads with UNIT_SPEC only
    // to skip or check whatever members remain.
    auto unit = [&](auto variant) {
        out = variant;
        return read_members(
            s, it, UNIT_SPEC, [](std::size_t) { return true; }, type_member);
    };
    // Case numbers follow ACTION_TAGS; for example, tag 3 is "media". read_name only yields
    // indices 0 to 12.
    switch (tag) {
        case 0:
            return one_text(HOTKEY_SPEC, out.emplace<action::Hotkey>().keys);
        case 1:
            return one_text(TEXT_SPEC, out.emplace<action::Text>().text);
        case 2:
            return one_text(OPEN_SPEC, out.emplace<action::Open>().target);
        case 3: {
            auto& media = out.emplace<action::Media>();
            return read_members(
                s, it, MEDIA_SPEC,
                [&](std::size_t) {
                    return read_enum(s, MEDIA_KEY_NAMES, "enum MediaKey", media.key);
                },
                type_member);
        }
        case 4:
            return one_text(SCRIPT_SPEC, out.emplace<action::Script>().command);
        case 5:
            return unit(action::NextPage{});
        case 6:
            return unit(action::PrevPage{});
        case 7: {
            auto& go = out.emplace<action::GotoPage>();
            return read_members(
                s, it, GOTO_PAGE_SPEC, [&](std::size_t) { return read_uint(s, go.index, "u64"); },
                type_member);
        }
        case 8:
            return unit(action::MicMute{});
        case 9: {
            auto& set = out.emplace<action::SetOutput>();
            return read_members(
                s, it, SET_OUTPUT_SPEC,
                [&](std::size_t field) { return read_string(s, field == 0 ? set.id : set.name); },
                type_member);
        }
        case 10: {
            Sound& sound = out.emplace<action::PlaySound>().sound;
            return read_members(s, it, SOUND_SPEC, sound_field(s, sound), type_member);
        }
        case 11:
            return unit(action::StopSounds{});
        // Tag 12, "toggleVirtualMic".
        default:
            return unit(action::ToggleVirtualMic{});
    }
}

template <class Src, class It>
bool read_pot_target_members(Src& s, It& it, std::size_t tag, PotTarget& out,
                             TypeMember type_member) {
    auto unit = [&](auto variant) {
        out = variant;
        return read_members(
            s, it, UNIT_SPEC, [](std::size_t) { return true; }, type_member);
    };
    switch (tag) {
        case 0:
            return unit(pot_target::None{});
        case 1:
            return unit(pot_target::Master{});
        case 2:
            return unit(pot_target::Mic{});
        case 3: {
            auto& app = out.emplace<pot_target::App>();
            return read_members(
                s, it, APP_SPEC, [&](std::size_t) { return read_string(s, app.name); },
                type_member);
        }
        // Tag 4, "soundboard".
        default:
            return unit(pot_target::Soundboard{});
    }
}

// A record tagged by its "type" member, which may stand anywhere in the object, or an array
// whose first element is the tag.
template <class Src, class T, std::size_t N, class ReadMembers>
bool read_tagged(Src& s, const std::string_view (&tags)[N], std::string_view expecting, T& out,
                 ReadMembers&& read_variant) {
    Kind kind;
    if (!s.peek(kind)) return false;
    if (kind == Kind::Array) {
        typename Src::Array it;
        bool has = false;
        if (!s.begin_array(it) || !s.next_element(it, has)) return false;
        // An empty array has no tag, so it fails as length 0.
        if (!has) return s.fail(json::invalid_length_text(0, expecting));
        std::size_t tag = 0;
        if (!read_name(s, tags, "variant identifier", tag)) return false;
        // The array overload of read_members ignores type_member, because array elements have no
        // names.
        return read_variant(it, tag, out, TypeMember::Skip);
    }
    if (kind != Kind::Object) return s.invalid_type(expecting);

    // The mark is taken before begin_object so that reset returns to the opening of the object for
    // the second pass.
    const auto start = s.mark();
    typename Src::Object it;
    std::string_view key;
    bool has = false;
    if (!s.begin_object(it) || !s.next_member(it, key, has)) return false;
    std::size_t tag = 0;
    if (has && key == "type") {
        // The written form: the tag first, then the variant's members.
        if (!read_name(s, tags, "variant identifier", tag)) return false;
        return read_variant(it, tag, out, TypeMember::Duplicate);
    }
    bool found = false;
    while (has) {
        if (key == "type") {
            if (found) return s.fail(json::duplicate_field_text("type"));
            // The tag is checked during the scan, so an unknown tag fails before any member is
            // read.
            if (!read_name(s, tags, "variant identifier", tag)) return false;
            found = true;
        } else if (!s.skip()) {
            return false;
        }
        if (!s.next_member(it, key, has)) return false;
    }
    if (!found) return s.fail(json::missing_field_text("type"));
    // The whole scan has consumed the object, so the source must rewind before the variant's
    // members can be read.
    s.reset(start);
    typename Src::Object again;
    return s.begin_object(again) && read_variant(again, tag, out, TypeMember::Skip);
}

template <class Src>
bool read_action(Src& s, Action& out) {
    return read_tagged(s, ACTION_TAGS, ACTION_EXPECTING, out,
                       [&](auto& it, std::size_t tag, Action& action, TypeMember type_member) {
                           return read_action_members(s, it, tag, action, type_member);
                       });
}

template <class Src>
bool read_pot_target(Src& s, PotTarget& out) {
    return read_tagged(s, POT_TARGET_TAGS, POT_TARGET_EXPECTING, out,
                       [&](auto& it, std::size_t tag, PotTarget& target, TypeMember type_member) {
                           return read_pot_target_members(s, it, tag, target, type_member);
                       });
}

// Field 0 is the label and field 1 the tagged action.
template <class Src>
bool read_key(Src& s, KeyConfig& key) {
    return read_record(s, KEY_SPEC, [&](std::size_t field) {
        return field == 0 ? read_string(s, key.label) : read_action(s, key.action);
    });
}

template <class Src>
bool read_pot(Src& s, PotConfig& pot) {
    return read_record(s, POT_SPEC, [&](std::size_t field) {
        return field == 0 ? read_string(s, pot.label) : read_pot_target(s, pot.target);
    });
}

// Exactly N elements, each read by read_element.
template <class Src, class T, std::size_t N, class ReadElement>
bool read_fixed_array(Src& s, std::array<T, N>& out, std::string_view expecting,
                      ReadElement&& read_element) {
    Kind kind;
    if (!s.peek(kind)) return false;
    if (kind != Kind::Array) return s.invalid_type(expecting);
    typename Src::Array it;
    if (!s.begin_array(it)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        bool has = false;
        if (!s.next_element(it, has)) return false;
        if (!has) return s.fail(json::invalid_length_text(i, expecting));
        if (!read_element(out[i])) return false;
    }
    return s.finish_array(it);
}

// A null slot is an empty key.
template <class Src>
bool read_slot(Src& s, std::optional<KeyConfig>& slot) {
    return read_nullable(s, slot, [&](KeyConfig& key) { return read_key(s, key); });
}

template <class Src>
bool read_page(Src& s, Page& page) {
    return read_record(s, PAGE_SPEC, [&](std::size_t field) {
        if (field == 0) return read_string(s, page.name);
        return read_fixed_array(s, page.keys, "an array of length 12",
                                [&](std::optional<KeyConfig>& slot) { return read_slot(s, slot); });
    });
}

// Any number of pages, including zero, is accepted here. The vector is cleared first, so a failure
// leaves only the pages read up to that point.
template <class Src>
bool read_pages(Src& s, std::vector<Page>& pages) {
    Kind kind;
    if (!s.peek(kind)) return false;
    if (kind != Kind::Array) return s.invalid_type("a sequence");
    typename Src::Array it;
    if (!s.begin_array(it)) return false;
    pages.clear();
    while (true) {
        bool has = false;
        if (!s.next_element(it, has)) return false;
        if (!has) return true;
        if (!read_page(s, pages.emplace_back())) return false;
    }
}

// Case numbers follow CONFIG_FIELDS.
template <class Src>
bool read_config(Src& s, Config& config) {
    return read_record(s, CONFIG_SPEC, [&](std::size_t field) {
        switch (field) {
            case 0:
                return read_uint(s, config.version, "u32");
            case 1:
                return read_pages(s, config.pages);
            case 2:
                return read_fixed_array(s, config.pots, "an array of length 2",
                                        [&](PotConfig& pot) { return read_pot(s, pot); });
            case 3:
                return read_bool(s, config.virtual_mic);
            case 4:
                return read_optional_string(s, config.mic_device);
            case 5:
                return read_bool(s, config.autostart);
            default:
                return read_bool(s, config.setup_done);
        }
    });
}

template <class Src>
bool read_settings(Src& s, Settings& settings) {
    return read_record(s, SETTINGS_SPEC, [&](std::size_t field) {
        switch (field) {
            case 0:
                return read_bool(s, settings.virtual_mic);
            case 1:
                return read_optional_string(s, settings.mic_device);
            default:
                return read_bool(s, settings.autostart);
        }
    });
}

// Value-initializing out gives fields absent from the JSON their declared defaults. Success needs
// both the record read and s.finish(). If the source has no error text, a fixed message is used.
template <class T, class Src, class Read>
Result<T> finish_read(Src& s, Read&& read) {
    T out{};
    if (read(s, out) && s.finish()) return out;
    return Error{s.error().value_or("erro ao ler a configuração")};
}

// Writing.

using Ordered = nlohmann::ordered_json;

// Takes the object by value and returns it, so PlaySound's members sit beside "type" at the top
// level instead of being nested under a "sound" key.
Ordered sound_members(Ordered object, const Sound& sound) {
    object["file"] = sound.file;
    object["mode"] = SOUND_MODE_NAMES[static_cast<std::size_t>(sound.mode)];
    object["loop"] = sound.looped;
    object["hold"] = sound.hold;
    object["volume"] = sound.volume;
    return object;
}

Ordered action_value(const Action& action) {
    Ordered out = Ordered::object();
    // "type" is written first, so reading this form takes read_tagged's single-pass path.
    out["type"] = ACTION_TAGS[action.index()];
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::Hotkey>) {
                out["keys"] = a.keys;
            } else if constexpr (std::is_same_v<T, action::Text>) {
                out["text"] = a.text;
            } else if constexpr (std::is_same_v<T, action::Open>) {
                out["target"] = a.target;
            } else if constexpr (std::is_same_v<T, action::Media>) {
                out["key"] = MEDIA_KEY_NAMES[static_cast<std::size_t>(a.key)];
            } else if constexpr (std::is_same_v<T, action::Script>) {
                out["command"] = a.command;
            } else if constexpr (std::is_same_v<T, action::GotoPage>) {
                out["index"] = a.index;
            } else if constexpr (std::is_same_v<T, action::SetOutput>) {
                out["id"] = a.id;
                out["name"] = a.name;
            } else if constexpr (std::is_same_v<T, action::PlaySound>) {
                out = sound_members(std::move(out), a.sound);
            } else {
                // Memberless variants are written as just their "type".
                static_assert(std::is_empty_v<T>);
            }
        },
        action);
    return out;
}

Ordered pot_target_value(const PotTarget& target) {
    Ordered out = Ordered::object();
    out["type"] = POT_TARGET_TAGS[target.index()];
    if (const auto* app = std::get_if<pot_target::App>(&target)) out["name"] = app->name;
    return out;
}

// Every field is written, optional ones included, in CONFIG_FIELDS order. An empty key slot is
// written as null, and an empty micDevice as null.
Ordered config_value(const Config& config) {
    Ordered out = Ordered::object();
    out["version"] = config.version;
    Ordered pages = Ordered::array();
    for (const Page& page : config.pages) {
        Ordered keys = Ordered::array();
        for (const auto& slot : page.keys) {
            if (!slot) {
                keys.push_back(nullptr);
                continue;
            }
            Ordered key = Ordered::object();
            key["label"] = slot->label;
            key["action"] = action_value(slot->action);
            keys.push_back(std::move(key));
        }
        Ordered value = Ordered::object();
        value["name"] = page.name;
        value["keys"] = std::move(keys);
        pages.push_back(std::move(value));
    }
    out["pages"] = std::move(pages);
    Ordered pots = Ordered::array();
    for (const PotConfig& pot : config.pots) {
        Ordered value = Ordered::object();
        value["label"] = pot.label;
        value["target"] = pot_target_value(pot.target);
        pots.push_back(std::move(value));
    }
    out["pots"] = std::move(pots);
    out["virtualMic"] = config.virtual_mic;
    out["micDevice"] = config.mic_device ? Ordered(*config.mic_device) : Ordered(nullptr);
    out["autostart"] = config.autostart;
    out["setupDone"] = config.setup_done;
    return out;
}

// NOTE: text that is not UTF-8 (possible only in records built in code) is written with U+FFFD
// in place of each bad sequence, so that writing cannot fail.
std::string dump(const Config& config, int indent) {
    // An indent of -1 gives the compact layout. ensure_ascii is false, so non-ASCII text stays as
    // UTF-8 bytes rather than escapes.
    return config_value(config).dump(indent, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace

// The text source and the value sources run the same readers, so both accept the same documents.
Result<Config> config_from_json(std::string_view text) {
    json::TextSource source(text);
    return finish_read<Config>(source, [](auto& s, Config& c) { return read_config(s, c); });
}

Result<Config> config_from_value(const nlohmann::json& value) {
    json::ValueSource source(value);
    return finish_read<Config>(source, [](auto& s, Config& c) { return read_config(s, c); });
}

Result<Settings> settings_from_value(const nlohmann::json& value) {
    json::ValueSource source(value);
    return finish_read<Settings>(source, [](auto& s, Settings& v) { return read_settings(s, v); });
}

Result<Sound> sound_from_value(const nlohmann::json& value) {
    json::ValueSource source(value);
    // Reads a bare Sound record in either object or array form, with no tag.
    return finish_read<Sound>(
        source, [](auto& s, Sound& v) { return read_record(s, SOUND_SPEC, sound_field(s, v)); });
}

std::string config_to_pretty_json(const Config& config) { return dump(config, 2); }

std::string config_to_json(const Config& config) { return dump(config, -1); }

}  // namespace fw

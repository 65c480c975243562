/*
 * Builds the error texts and the float spelling that the JSON sources report, so that both readers
 * word the same problem the same way.
 */
#include "config/json_source.h"

#include <charconv>

#include "core/concat.h"

namespace fw::json {

std::string float_text(double value) {
    char buf[40];
    // to_chars without a precision gives the shortest text that reads back to the same double; for
    // 5.0 that text is "5".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    // 'n' and 'a' cover "inf" and "nan", so only a plain run of digits gains ".0": "5" becomes
    // "5.0", while "1e+20" is kept as it is.
    if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
    return text;
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expecting) {
    return concat("invalid type: ", unexpected, ", expected ", expecting);
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expecting) {
    return concat("invalid value: ", unexpected, ", expected ", expecting);
}

std::string invalid_length_text(std::size_t length, std::string_view expecting) {
    return concat("invalid length ", length, ", expected ", expecting);
}

std::string missing_field_text(std::string_view name) {
    return concat("missing field `", name, "`");
}

std::string duplicate_field_text(std::string_view name) {
    return concat("duplicate field `", name, "`");
}

std::string unknown_variant_text(std::string_view value, const std::string_view* names,
                                 std::size_t count) {
    std::string text = concat("unknown variant `", value, "`, expected ");
    // One or two names are listed directly; three or more follow "one of " and are separated by
    // commas.
    if (count == 1) return concat(text, "`", names[0], "`");
    if (count == 2) return concat(text, "`", names[0], "` or `", names[1], "`");
    text += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += concat("`", names[i], "`");
    }
    return text;
}

}  // namespace fw::json

#include "sound/device_names.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(DeviceNames, MatchingRuleTable) {
    struct Case {
        const char* name;
        bool first;
        bool second;
        bool is_virtual;
    };
    const Case cases[] = {
        {"FERROWAVE MIC", true, false, true},
        {"ferrowave Mic", true, false, true},
        {"My DriftWell 2ch", false, true, true},
        {"CABLE Input (virtual)", false, true, false},
        {"CABLE Output", false, false, true},
        {"ferrowave Mic 2", false, false, false},
        {"Headphones", false, false, false},
        {"", false, false, false},
        {"DRİFTWELL", false, false, false},  // dotted capital I lowers to i + dot
        {"ÇABLE INPUT", false, false, false},
        {"Ünïcode DRIFTWELL", false, true, true},  // non-ASCII around the word
        {"ferrowave mıc", false, false, false},    // dotless i is another letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_first_choice_sink_name(c.name), c.first);
        EXPECT_EQ(is_second_choice_sink_name(c.name), c.second);
        EXPECT_EQ(is_virtual_device_name(c.name), c.is_virtual);
    }
}

TEST(DeviceNames, UnicodeLowerFoldsBeyondAscii) {
    EXPECT_EQ(unicode_lower("ÁGUA Çé"), "água çé");
    EXPECT_EQ(unicode_lower(std::string("AB\xff", 3)), std::string("ab\xff", 3));
}

}  // namespace
}  // namespace fw

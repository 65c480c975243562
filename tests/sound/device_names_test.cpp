#include "sound/device_names.h"

#include <gtest/gtest.h>

#include "support/locale_guard.h"

namespace fw {
namespace {

void check_matching_rule_table() {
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
        {"CABLE Input (VB-Audio Virtual Cable)", false, true, false},
        {"CABLE Output", false, false, true},
        {"CABLE OUTPUT (VB-Audio Virtual Cable)", false, false, true},
        {"DRIFTWELL", false, true, true},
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

TEST(DeviceNames, MatchingRuleTable) { check_matching_rule_table(); }

// Under a Turkish locale, a locale-following lower case turns "CABLE Input" into "cable ınput".
TEST(DeviceNames, MatchingRuleTableUnderTurkishLocale) {
    test::LocaleGuard locale("tr_TR");
    ASSERT_TRUE(locale.active()) << "localedef could not make tr_TR.UTF-8";
    check_matching_rule_table();
}

}  // namespace
}  // namespace fw

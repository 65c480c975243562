// Without a capture hook, the plug-in's messages go to the system log. This executable exports
// its own syslog, which the module's library then calls instead of the C library's.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "plugin_host.h"

namespace {

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

void record(int priority, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(priority, text);
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// The name a fortified build calls.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

namespace fwtest {
namespace {

TEST(PlugInLog, IdentifyNoticeGoesToTheSystemLog) {
    fwp::set_log_hook(nullptr);
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    const UInt32 value = 1;
    ASSERT_EQ(host.write(2, c("iden"), value), 0);
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(
        g_lines,
        (std::vector<std::pair<int, std::string>>{{LOG_NOTICE,
                                                   "The identify property has been set on the Box "
                                                   "implemented by the ferrowave driver."}}));
}

}  // namespace
}  // namespace fwtest

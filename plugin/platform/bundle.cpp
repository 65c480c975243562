// The bundle registry: bundles found by identifier, with their Info.plist strings and resources.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/cf.h"
#include "platform/cf_object.h"

// Keeps a process-wide registry of bundles keyed by identifier and answers the CF-like bundle
// calls from it. Registration reads Contents/Info.plist as text, scans it without an XML parser
// for key/string pairs, and unescapes the five predefined XML entities. It then builds a bundle
// whose path and string values are constant objects, so retain and release on them do nothing. One
// mutex guards the registry map; replaced or cleared bundles move to a retired list and are never
// freed, so pointers already handed out stay valid. Resource lookups build a path under
// Contents/Resources and succeed only if it exists on disk.
struct CFBundleObject final : CFObject {
    CFBundleObject(std::string bundle_path, std::map<std::string, std::string> strings)
        : CFObject(kBundleType, Lifetime::Constant), path(std::move(bundle_path)) {
        for (auto& [key, value] : strings) {
            info.emplace(key, new CFStringObject(value, Lifetime::Constant));
        }
    }
    const std::string path;
    std::map<std::string, const CFStringObject*> info;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, CFBundleObject*> bundles;
    // Replaced bundles stay alive: a caller may still hold one of their values.
    std::vector<CFBundleObject*> retired;
};

Registry& registry() {
    // Allocated once and never deleted, so the registry stays usable during static destruction;
    // the function-local static makes first use thread-safe.
    static auto* instance = new Registry;
    return *instance;
}

std::string unescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    // &amp; is decoded last, so an ampersand it produces is not read as the start of another
    // entity: "&amp;lt;" becomes "&lt;", not "<".
    for (const auto& [entity, plain] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, std::strlen(entity), plain);
        }
    }
    return text;
}

// The text between open and close found from position at; at moves past close.
bool element(const std::string& xml, const char* open, const char* close, std::size_t& at,
             std::string& out) {
    const std::size_t begin = xml.find(open, at);
    if (begin == std::string::npos) return false;
    const std::size_t start = begin + std::strlen(open);
    const std::size_t end = xml.find(close, start);
    if (end == std::string::npos) return false;
    out = xml.substr(start, end - start);
    at = end + std::strlen(close);
    return true;
}

// Every <key>K</key> directly followed by <string>V</string>.
std::map<std::string, std::string> plist_strings(const std::string& xml) {
    std::map<std::string, std::string> strings;
    std::size_t at = 0;
    std::string key;
    // The scan is flat, so keys inside nested dictionaries match too. A key not followed by a
    // <string> element (after whitespace) is skipped, and at stays just past its </key>.
    while (element(xml, "<key>", "</key>", at, key)) {
        const std::size_t next = xml.find_first_not_of(" \t\r\n", at);
        std::string value;
        std::size_t value_at = next;
        // 8 is the length of "<string>"; this check ensures the string is the key's own value and
        // not one found further on.
        if (next != std::string::npos && xml.compare(next, 8, "<string>") == 0 &&
            element(xml, "<string>", "</string>", value_at, value)) {
            // emplace keeps the first value when a key repeats.
            strings.emplace(unescape(key), unescape(value));
            at = value_at;
        }
    }
    return strings;
}

}  // namespace

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.bundles.find(fwp::string_text(identifier));
    return it != r.bundles.end() ? it->second : nullptr;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef subdirectory) {
    // A missing bundle or a non-string name yields null; type and subdirectory may be null.
    if (bundle == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return nullptr;
    std::filesystem::path path = std::filesystem::path(bundle->path) / "Contents" / "Resources";
    if (subdirectory != nullptr) path /= fwp::string_text(subdirectory);
    std::string file = fwp::string_text(name);
    if (type != nullptr) file += "." + fwp::string_text(type);
    // Example: name "icon", type "png" and subdirectory "img" give
    // <bundle>/Contents/Resources/img/icon.png. An empty name with no type leaves the path at the
    // directory itself.
    if (!file.empty()) path /= file;
    std::error_code error;
    // The error_code overload reports failure instead of throwing, and an error counts as not
    // found.
    if (!std::filesystem::exists(path, error)) return nullptr;
    // This is a new counted URL, and the caller owns its one reference.
    return new CFURLObject(path.string());
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    if (bundle == nullptr) return nullptr;
    // A null or non-string key is looked up as the empty string.
    auto it = bundle->info.find(fwp::string_text(key));
    return it != bundle->info.end() ? it->second : nullptr;
}

namespace fwp {

bool register_bundle(const std::string& bundle_path) {
    std::ifstream in(std::filesystem::path(bundle_path) / "Contents" / "Info.plist");
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    auto strings = plist_strings(text.str());
    auto id = strings.find("CFBundleIdentifier");
    if (id == strings.end()) return false;
    const std::string identifier = id->second;
    auto* bundle = new CFBundleObject(bundle_path, std::move(strings));
    // Reading and parsing happen before the lock is taken, so file I/O never blocks lookups.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    CFBundleObject*& slot = r.bundles[identifier];
    // A previous bundle under the same identifier is retired rather than deleted, since callers
    // may still hold it or its strings.
    if (slot != nullptr) r.retired.push_back(slot);
    slot = bundle;
    return true;
}

void clear_bundles() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [id, bundle] : r.bundles) r.retired.push_back(bundle);
    r.bundles.clear();
}

}  // namespace fwp

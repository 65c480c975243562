// A minimal reference-counted object model: strings, UUIDs, booleans, numbers, URLs, bundles.
// Thread-safe; objects made by Create/Copy calls start with one reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFOptionFlags = unsigned long;
using CFAllocatorRef = const struct CFAllocatorObject*;
using CFStringRef = const struct CFStringObject*;
using CFUUIDRef = const struct CFUUIDObject*;
using CFBooleanRef = const struct CFBooleanObject*;
using CFNumberRef = const struct CFNumberObject*;
using CFURLRef = const struct CFURLObject*;
using CFDictionaryRef = const struct CFDictionaryObject*;
using CFBundleRef = struct CFBundleObject*;
using CFStringEncoding = uint32_t;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

enum CFNumberType : CFIndex {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
};

enum CFURLPathStyle : CFIndex { kCFURLPOSIXPathStyle = 0 };

struct CFUUIDBytes {
    uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

// Null-safe: retaining or releasing null does nothing. Constants are never freed.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// Same type and same value.
bool CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFStringGetTypeID();
CFTypeID CFUUIDGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFURLGetTypeID();

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
// The constant string with this text: the same object for every call, never freed.
CFStringRef CFSTR(const char* text);
bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);
// Byte-wise comparison of the UTF-8 texts; no options are supported.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// The constant UUID with these bytes, never freed.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, uint8_t b0, uint8_t b1,
                                         uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6,
                                         uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10,
                                         uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
                                         uint8_t b15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef boolean);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Converts to the asked type, truncating and clamping; false when the value does not fit exactly.
bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef path,
                                       CFURLPathStyle style, bool is_directory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);

// Bundles come from a registry (see fwp::register_bundle). The bundle is not owned by the caller.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
// The URL of Contents/Resources/<name>[.<type>] under [subdirectory], or null when it does not
// exist on disk.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef subdirectory);
// A string value of the bundle's Contents/Info.plist, not owned by the caller; null if absent.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

namespace fwp {

// Objects made by Create/Copy calls and not yet freed (constants are not counted).
long live_object_count();

// The text of a string, or "" for null or another type.
std::string string_text(CFStringRef string);

// Reads <bundle_path>/Contents/Info.plist and registers the bundle under its
// CFBundleIdentifier. Returns false when the file or the identifier is missing.
bool register_bundle(const std::string& bundle_path);
void clear_bundles();

}  // namespace fwp

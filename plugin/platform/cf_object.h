// The objects behind the CF-like handles (private to the platform library).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/cf.h"

// Defines the object layouts behind the handles: a base with a fixed type id, a constant flag and
// an atomic reference count starting at one, plus final subclasses that each hold one immutable
// value. The ids start at 7, so the 0 that CFGetTypeID returns for null never matches one.
enum : CFTypeID {
    kStringType = 7,
    kUUIDType = 8,
    kBooleanType = 9,
    kNumberType = 10,
    kURLType = 11,
    kBundleType = 12,
};

// Counted objects are reference counted and included in the live count; Constant ones are neither.
enum class Lifetime { Counted, Constant };

struct CFObject {
    CFObject(CFTypeID type_id, Lifetime lifetime);
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;
    virtual ~CFObject();

    const CFTypeID type;
    const bool constant;
    // Starts at one, the creator's reference. It is mutable so retain and release work through
    // const handles.
    mutable std::atomic<long> refs{1};
};

struct CFStringObject final : CFObject {
    CFStringObject(std::string value, Lifetime lifetime)
        : CFObject(kStringType, lifetime), text(std::move(value)) {}
    const std::string text;
};

struct CFUUIDObject final : CFObject {
    CFUUIDObject(CFUUIDBytes value, Lifetime lifetime)
        : CFObject(kUUIDType, lifetime), bytes(value) {}
    const CFUUIDBytes bytes;
};

struct CFBooleanObject final : CFObject {
    explicit CFBooleanObject(bool v) : CFObject(kBooleanType, Lifetime::Constant), value(v) {}
    const bool value;
};

struct CFNumberObject final : CFObject {
    explicit CFNumberObject(std::variant<int64_t, double> v)
        : CFObject(kNumberType, Lifetime::Counted), value(v) {}
    const std::variant<int64_t, double> value;
};

struct CFURLObject final : CFObject {
    explicit CFURLObject(std::string p)
        : CFObject(kURLType, Lifetime::Counted), path(std::move(p)) {}
    const std::string path;
};

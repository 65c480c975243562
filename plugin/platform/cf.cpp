// Reference-counted objects behind the CF-like handles.
#include "platform/cf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include "platform/cf_object.h"

namespace {

// Implements the CF-like object model. Every handle points at a CFObject subclass whose type field
// decides how it is read, and a failed type check yields null, false, zero or an empty value
// instead of a crash. Counted objects start with one reference and are deleted when CFRelease
// drops the last one; constant objects ignore retain and release and are never freed. CFSTR and
// the constant UUID call intern their objects in tables guarded by one shared mutex, so equal text
// or bytes always give the same pointer. Numbers keep either a 64-bit integer or a double, and
// reads convert by truncating and clamping and report whether the value fit exactly.
std::atomic<long> g_live_objects{0};

std::mutex& constants_mutex() {
    // Never deleted, so the interning tables stay usable during static destruction.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

const CFObject* object_of(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

// Returns the typed object for ref, or null when ref is null or of another type; callers rely on
// this for their null and type checks.
template <class T>
const T* as(CFTypeRef ref, CFTypeID type) {
    const CFObject* object = object_of(ref);
    return object != nullptr && object->type == type ? static_cast<const T*>(object) : nullptr;
}

}  // namespace

CFObject::CFObject(CFTypeID type_id, Lifetime lifetime)
    : type(type_id), constant(lifetime == Lifetime::Constant) {
    // Only counted objects enter the live count, and the destructor follows the same rule.
    if (!constant) g_live_objects.fetch_add(1, std::memory_order_relaxed);
}

CFObject::~CFObject() {
    if (!constant) g_live_objects.fetch_sub(1, std::memory_order_relaxed);
}

CFTypeRef CFRetain(CFTypeRef ref) {
    if (ref != nullptr && !object_of(ref)->constant) {
        // A relaxed increment is enough, because the caller already holds a reference and the
        // object cannot be freed meanwhile.
        object_of(ref)->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return ref;
}

void CFRelease(CFTypeRef ref) {
    if (ref == nullptr || object_of(ref)->constant) return;
    // fetch_sub returns the previous value, so 1 means this call dropped the last reference.
    // acq_rel makes other threads' earlier writes visible before the delete.
    if (object_of(ref)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object_of(ref);
}

CFIndex CFGetRetainCount(CFTypeRef ref) {
    if (ref == nullptr) return 0;
    // Constants report the largest CFIndex, since they are never freed.
    if (object_of(ref)->constant) return std::numeric_limits<CFIndex>::max();
    return object_of(ref)->refs.load(std::memory_order_relaxed);
}

// Null gives 0, which matches none of the type ids (7 to 12).
CFTypeID CFGetTypeID(CFTypeRef ref) { return ref == nullptr ? 0 : object_of(ref)->type; }

CFTypeID CFStringGetTypeID() { return kStringType; }
CFTypeID CFUUIDGetTypeID() { return kUUIDType; }
CFTypeID CFBooleanGetTypeID() { return kBooleanType; }
CFTypeID CFNumberGetTypeID() { return kNumberType; }
CFTypeID CFURLGetTypeID() { return kURLType; }

bool CFEqual(CFTypeRef a, CFTypeRef b) {
    // Pointer equality is checked first, so two nulls, or the same constant, compare equal without
    // the type switch.
    if (a == b) return true;
    if (a == nullptr || b == nullptr || CFGetTypeID(a) != CFGetTypeID(b)) return false;
    switch (CFGetTypeID(a)) {
        case kStringType:
            return static_cast<CFStringRef>(a)->text == static_cast<CFStringRef>(b)->text;
        case kUUIDType:
            return std::memcmp(&static_cast<CFUUIDRef>(a)->bytes, &static_cast<CFUUIDRef>(b)->bytes,
                               sizeof(CFUUIDBytes)) == 0;
        case kBooleanType:
            return static_cast<CFBooleanRef>(a)->value == static_cast<CFBooleanRef>(b)->value;
        case kNumberType:
            // std::variant equality compares the held alternative first, so a number made from
            // SInt32 5 differs from one made from Float64 5.0.
            return static_cast<CFNumberRef>(a)->value == static_cast<CFNumberRef>(b)->value;
        case kURLType:
            return static_cast<CFURLRef>(a)->path == static_cast<CFURLRef>(b)->path;
        // Bundles and any other type are equal only when they are the same pointer.
        default:
            return false;
    }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
    if (text == nullptr) return nullptr;
    // The encoding is ignored, and the bytes are copied as given.
    return new CFStringObject(text, Lifetime::Counted);
}

CFStringRef CFSTR(const char* text) {
    static auto* table = new std::map<std::string, const CFStringObject*>;
    std::lock_guard lock(constants_mutex());
    // Both the lookup and the creation happen under the lock, so two threads asking for the same
    // text get one object.
    auto [it, added] = table->try_emplace(text, nullptr);
    if (added) it->second = new CFStringObject(text, Lifetime::Constant);
    return it->second;
}

bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding) {
    const auto* object = as<CFStringObject>(string, kStringType);
    if (object == nullptr || buffer == nullptr || size <= 0) return false;
    // The buffer must hold the text plus its terminator: "abc" needs size 4. On failure the buffer
    // is left untouched.
    if (object->text.size() + 1 > static_cast<std::size_t>(size)) return false;
    std::memcpy(buffer, object->text.c_str(), object->text.size() + 1);
    return true;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags) {
    // A null or non-string argument compares as the empty string.
    const int order = fwp::string_text(a).compare(fwp::string_text(b));
    if (order < 0) return kCFCompareLessThan;
    return order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    return new CFUUIDObject(bytes, Lifetime::Counted);
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, uint8_t b0, uint8_t b1, uint8_t b2,
                                         uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7,
                                         uint8_t b8, uint8_t b9, uint8_t b10, uint8_t b11,
                                         uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15) {
    static auto* table = new std::map<std::string, const CFUUIDObject*>;
    const CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    // The 16 raw bytes serve as the map key, so equal byte sequences share one constant.
    std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    std::lock_guard lock(constants_mutex());
    auto [it, added] = table->try_emplace(key, nullptr);
    if (added) it->second = new CFUUIDObject(bytes, Lifetime::Constant);
    return it->second;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    const auto* object = as<CFUUIDObject>(uuid, kUUIDType);
    // A null or non-UUID handle yields value-initialized bytes.
    return object != nullptr ? object->bytes : CFUUIDBytes{};
}

// These booleans are constants: retain and release do nothing, and they are not in the live count.
const CFBooleanRef kCFBooleanTrue = new CFBooleanObject(true);
const CFBooleanRef kCFBooleanFalse = new CFBooleanObject(false);

bool CFBooleanGetValue(CFBooleanRef boolean) {
    const auto* object = as<CFBooleanObject>(boolean, kBooleanType);
    // Null or another type reads as false.
    return object != nullptr && object->value;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    if (value == nullptr) return nullptr;
    switch (type) {
        case kCFNumberSInt32Type: {
            int32_t v;
            // memcpy reads the caller's bytes without assuming alignment. A 32-bit integer is
            // widened and stored as int64_t.
            std::memcpy(&v, value, sizeof v);
            return new CFNumberObject(int64_t{v});
        }
        case kCFNumberSInt64Type: {
            int64_t v;
            std::memcpy(&v, value, sizeof v);
            return new CFNumberObject(v);
        }
        case kCFNumberFloat32Type: {
            float v;
            std::memcpy(&v, value, sizeof v);
            // A float is widened to double, which is exact.
            return new CFNumberObject(double{v});
        }
        case kCFNumberFloat64Type: {
            double v;
            std::memcpy(&v, value, sizeof v);
            return new CFNumberObject(v);
        }
    }
    // An unsupported type gives null.
    return nullptr;
}

namespace {

// The number as an integer in [low, high], truncated and clamped; false when that lost anything.
bool integer_value(const CFNumberObject& number, int64_t low, int64_t high, int64_t& out) {
    // Integers need only clamping, and the result is exact when clamping changed nothing.
    if (const auto* i = std::get_if<int64_t>(&number.value)) {
        out = std::clamp(*i, low, high);
        return out == *i;
    }
    const double d = std::get<double>(number.value);
    // Clamped before converting: converting an out-of-range double is undefined.
    if (std::isnan(d)) {
        out = 0;
        return false;
    }
    const double t = std::trunc(d);
    // Comparing as doubles avoids converting an out-of-range value. For the 64-bit range, high
    // becomes 2^63 as a double, so any t at or above it takes high directly.
    if (t <= static_cast<double>(low)) {
        out = low;
    } else if (t >= static_cast<double>(high)) {
        out = high;
    } else {
        out = static_cast<int64_t>(t);
    }
    // Worked cases: 3.7 read as 32 bits truncates to 3 and returns false, since 3.0 != 3.7. 1e20
    // clamps to INT32_MAX and returns false. 42.0 gives 42 and true.
    return static_cast<double>(out) == d;
}

}  // namespace

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    const auto* object = as<CFNumberObject>(number, kNumberType);
    if (object == nullptr || value == nullptr) return false;
    int64_t i = 0;
    switch (type) {
        case kCFNumberSInt32Type: {
            const bool exact = integer_value(*object, INT32_MIN, INT32_MAX, i);
            // The clamped value is written even when inexact; the result only reports the loss.
            const auto v = static_cast<int32_t>(i);
            std::memcpy(value, &v, sizeof v);
            return exact;
        }
        case kCFNumberSInt64Type: {
            const bool exact = integer_value(*object, INT64_MIN, INT64_MAX, i);
            std::memcpy(value, &i, sizeof i);
            return exact;
        }
        case kCFNumberFloat32Type:
        case kCFNumberFloat64Type: {
            // Integers are converted to double, and then to float for Float32. These cases return
            // true even when the conversion rounds.
            const double d = std::holds_alternative<double>(object->value)
                                 ? std::get<double>(object->value)
                                 : static_cast<double>(std::get<int64_t>(object->value));
            if (type == kCFNumberFloat64Type) {
                std::memcpy(value, &d, sizeof d);
            } else {
                const float f = static_cast<float>(d);
                std::memcpy(value, &f, sizeof f);
            }
            return true;
        }
    }
    // An unsupported type writes nothing and returns false.
    return false;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle, bool) {
    const auto* object = as<CFStringObject>(path, kStringType);
    // The style and the directory flag are ignored; the URL holds the path text as given.
    return object != nullptr ? new CFURLObject(object->text) : nullptr;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
    const auto* object = as<CFURLObject>(url, kURLType);
    // Returns a new counted string, which the caller must release.
    return object != nullptr ? new CFStringObject(object->path, Lifetime::Counted) : nullptr;
}

namespace fwp {

long live_object_count() { return g_live_objects.load(std::memory_order_relaxed); }

std::string string_text(CFStringRef string) {
    const auto* object = as<CFStringObject>(string, kStringType);
    // Returns a copy, so the result outlives the string object.
    return object != nullptr ? object->text : std::string();
}

}  // namespace fwp

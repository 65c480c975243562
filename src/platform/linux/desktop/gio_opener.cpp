#include "platform/linux/desktop/gio_opener.h"

#include <gio/gio.h>

namespace fw {

namespace {

template <class T, void (*Free)(T*)>
struct GPtr {
    T* p = nullptr;
    ~GPtr() {
        if (p) Free(p);
    }
};

void free_chars(char* p) { g_free(p); }
void unref_file(GFile* f) { g_object_unref(f); }

}  // namespace

std::string opener_uri(const std::string& target) {
    GPtr<char, free_chars> scheme{g_uri_parse_scheme(target.c_str())};
    if (scheme.p) return target;
    // A relative path becomes absolute, so a name starting with "-" is never read as an option
    // by the application that receives it.
    GPtr<GFile, unref_file> file{g_file_new_for_path(target.c_str())};
    GPtr<char, free_chars> uri{g_file_get_uri(file.p)};
    return uri.p ? std::string(uri.p) : target;
}

Result<void> GioOpener::open(const std::string& target) {
    std::string uri = opener_uri(target);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "falha ao abrir";
    if (error) g_error_free(error);
    return Error{text};
}

}  // namespace fw

// A named filter of the file-open dialog as GTK takes it. Thread: main.
#pragma once

#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "platform/editor_window/bridge_message.h"

namespace fw {

// "*.mp3" as "*.[mM][pP]3": GTK's patterns tell the case apart, file names ("GRITO.MP3") do
// not always keep it, and the program reads the file whatever its name's case. Letters are
// ASCII here; other bytes stand for themselves.
inline std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(byte));
            pattern += static_cast<char>(std::toupper(byte));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// A new, floating filter: the dialog that adds it takes it.
inline GtkFileFilter* make_gtk_file_filter(const FileFilter& filter) {
    GtkFileFilter* out = gtk_file_filter_new();
    gtk_file_filter_set_name(out, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
        gtk_file_filter_add_pattern(out, any_case_pattern(extension).c_str());
    }
    return out;
}

}  // namespace fw

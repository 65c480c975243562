// A native GTK 3 window with a focused text view that reports, one line each on standard
// output, what reaches it: focus changes, key presses, how long each key other than a modifier
// was down, the whole text after each change and the selected text.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// The text on one line: line feeds and backslashes escaped.
std::string one_line(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\\') {
            out += "\\\\";
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// When each key now down went down, in the event's time (ms).
std::map<guint16, guint32> pressed_at;

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    const char* name = gdk_keyval_name(event->keyval);
    say("key " + std::string(name ? name : "?") + " " + std::to_string(event->state) + " " +
        std::to_string(event->hardware_keycode));
    if (!event->is_modifier) pressed_at[event->hardware_keycode] = event->time;
    return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer) {
    const auto pressed = pressed_at.find(event->hardware_keycode);
    if (pressed == pressed_at.end()) return FALSE;
    say("held " + std::to_string(event->hardware_keycode) + " " +
        std::to_string(event->time - pressed->second));
    pressed_at.erase(pressed);
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
    say(event->in ? "focus in" : "focus out");
    return FALSE;
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    say("text " + one_line(text));
    g_free(text);
}

void on_mark_set(GtkTextBuffer* buffer, GtkTextIter*, GtkTextMark* mark, gpointer) {
    if (mark != gtk_text_buffer_get_selection_bound(buffer)) return;
    GtkTextIter start, end;
    if (!gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return;
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    say("selection " + one_line(text));
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "key-logger");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key_release), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(buffer, "mark-set", G_CALLBACK(on_mark_set), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    // Without a window manager (X11 under Xvfb) the window takes the keyboard itself.
    gtk_window_present(GTK_WINDOW(window));
    say("ready");
    gtk_main();
    return 0;
}

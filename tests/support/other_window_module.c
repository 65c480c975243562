/* A window module of another version than the program, for the program's test of a module
 * replaced under it: it has the version entry and nothing else. */
__attribute__((visibility("default"))) const char* ferrowave_editor_window_version(void) {
    return "0.0.0-outro";
}

// Loads the module given as its argument in a process that has loaded nothing of the plug-in
// yet, finds the factory, and prints the file each loaded ferrowave library came from.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    if (dlsym(module, "ferrowaveMic_Create") == nullptr) {
        std::printf("no factory\n");
        return 1;
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name != nullptr &&
                std::strstr(info->dlpi_name, "ferrowave") != nullptr) {
                std::printf("%s\n", info->dlpi_name);
            }
            return 0;
        },
        nullptr);
    return 0;
}

/*
 * Builds a shell script that writes each argument followed by a NUL byte into dir/args, copies
 * dir/stderr to standard error when that file exists, and exits with the number in dir/code, or 0
 * when there is none. The constructor also puts the bin folder in front of PATH for the object's
 * lifetime. answer() writes the files the script reads, and last_args() splits the args file back
 * on its NUL bytes.
 */
#include "support/fake_program.h"

#include <sys/stat.h>

#include <cstdlib>

#include "support/services.h"

namespace fw::test {

FakeProgram::FakeProgram(const std::string& name) : m_name(name) {
    std::filesystem::create_directories(m_dir / "bin");
    const std::string dir = shell_quote(m_dir.path().string());
    write_file(path(),
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                   dir +
                   "/args\n"
                   "[ -f " +
                   dir + "/stderr ] && cat " + dir +
                   "/stderr >&2\n"
                   "exit $(cat " +
                   dir + "/code 2>/dev/null || echo 0)\n");
    ::chmod(path().c_str(), 0755);
    const char* old = std::getenv("PATH");
    m_path = std::make_unique<EnvGuard>(
        "PATH", bin_dir().string() + (old ? ":" + std::string(old) : std::string()));
}

void FakeProgram::answer(const std::string& stderr_text, int code) {
    write_file(m_dir / "stderr", stderr_text);
    write_file(m_dir / "code", std::to_string(code));
}

bool FakeProgram::ran() const { return std::filesystem::exists(m_dir / "args"); }

std::vector<std::string> FakeProgram::last_args() const {
    std::vector<std::string> args;
    if (!ran()) return args;
    const std::string bytes = read_file(m_dir / "args");
    std::size_t start = 0;
    // A NUL ends each argument, so an argument may hold spaces or line feeds. The script writes a
    // NUL after every argument, the last one included, so nothing is left over after the loop.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\0') continue;
        args.push_back(bytes.substr(start, i - start));
        start = i + 1;
    }
    return args;
}

}  // namespace fw::test

// A fake program put first on PATH (or called by its path): it records its arguments and
// answers with a scripted standard error and exit code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fw::test {

class FakeProgram {
public:
    // Creates dir/bin/name and puts dir/bin first on PATH for the fake's lifetime.
    explicit FakeProgram(const std::string& name);

    // The next runs write stderr_text to standard error and exit with code.
    void answer(const std::string& stderr_text, int code);
    // The arguments of the last run (without the program name); empty when it never ran.
    std::vector<std::string> last_args() const;
    bool ran() const;
    std::filesystem::path path() const { return m_dir / "bin" / m_name; }
    std::filesystem::path bin_dir() const { return m_dir / "bin"; }

private:
    TempDir m_dir;
    std::string m_name;
    std::unique_ptr<EnvGuard> m_path;
};

}  // namespace fw::test

// Opens a file, folder, application or link with its default application.
#pragma once

#include <string>

#include "core/result.h"

namespace fw {

class Opener {
public:
    virtual ~Opener() = default;
    // The target is used as given: a URI when it starts with a scheme, otherwise a path.
    // Returns once the application was started; the error is the opener's own text.
    virtual Result<void> open(const std::string& target) = 0;
};

}  // namespace fw

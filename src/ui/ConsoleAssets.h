#pragma once
// The console's page, script and style sheet, built into the program from src/ui/web.

#include <cstddef>
#include <string>

namespace ui {

struct ConsoleAsset {
    const char* path;   // "/app.js"
    const char* type;   // content type
    const char* body;
    size_t size;
};

// The asset served at path ("/" is the page), or null.
const ConsoleAsset* FindConsoleAsset(const std::string& path);

}  // namespace ui

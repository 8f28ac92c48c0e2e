// The configuration store's file: what parses writes out as a file that parses the same.

#include <string>

#include "FuzzCheck.h"
#include "platform/RegStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CRegTree tree;
    try {
        tree = CRegTree::Parse(text, "fuzz.reg");
    } catch (const CStoreError&) {
        return 0;
    }
    const std::string written = tree.Serialize();
    CRegTree again;
    try {
        again = CRegTree::Parse(written, "written.reg");
    } catch (const CStoreError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(!"a written file parses");
    }
    FUZZ_CHECK(again == tree);
    FUZZ_CHECK(again.Serialize() == written);
    return 0;
}

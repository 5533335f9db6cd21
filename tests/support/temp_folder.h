// A fresh folder of the test's own under the system's temporary folder,
// removed with all it holds when the test ends (made writable first, for a
// test that took the right away).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace boardtest {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "boardsim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempFolder() {
        if (path.empty()) return;
        ::chmod(path.c_str(), 0755);
        std::filesystem::remove_all(path);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;  // empty when it could not be made
};

}  // namespace boardtest

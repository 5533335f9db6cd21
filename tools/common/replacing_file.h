// A file that is replaced whole or not at all: the new bytes go to a
// temporary file in the same folder, which is renamed over the file only once
// all of them are in. Readers see the old content or the new, never a part,
// and a program stopped half-way leaves the file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace toolfiles {

// What went wrong, for a person: "cannot create a file beside X: Permission denied".
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReplacingFile {
public:
    // Creates the temporary file beside target, with the permissions of
    // target when it exists and those of any new file otherwise. Throws FileError.
    explicit ReplacingFile(std::filesystem::path target);
    // Removes the temporary file unless commit() has put it in place.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Writes the bytes to the temporary file and renames it over target. Throws FileError.
    void commit(std::span<const std::uint8_t> bytes);

    // The temporary file's name, valid until this object ends (for a signal
    // handler that removes it: unlink() of a C string is safe there).
    const char* temporaryName() const { return temporary_.c_str(); }

private:
    std::filesystem::path target_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace toolfiles

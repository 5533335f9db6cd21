// A file that is replaced whole or not at all: the new bytes go to a
// temporary file in the same folder, flushed to disk, which is renamed over
// the file only once all of them are in, and the folder is flushed after.
// Readers see the old content or the new, never a part; a program stopped
// half-way leaves the file as it was (and its temporary file beside it,
// which isTemporaryFileOf recognises); a power cut loses no save that
// commit() returned from.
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

// Whether `candidate` is named as a ReplacingFile of `target` names its
// temporary file: TARGET.XXXXXXXX, eight letters or digits.
bool isTemporaryFileOf(const std::filesystem::path& candidate, const std::filesystem::path& target);

class ReplacingFile {
public:
    // Creates the temporary file beside target, with the permissions of
    // target when it exists and those of any new file otherwise. Throws FileError.
    explicit ReplacingFile(std::filesystem::path target);
    // Removes the temporary file unless commit() has put it in place.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Writes the bytes to the temporary file, flushes it to disk, renames it
    // over target and flushes the folder. Throws FileError.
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

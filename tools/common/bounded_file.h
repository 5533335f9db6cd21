// Files read whole into memory, within a bound: a configuration file, a list
// of boards, an image. Only a regular file is read by name, so that a FIFO,
// a device or a folder named by mistake (or by someone else) is refused at
// once rather than waited on or read for ever.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "replacing_file.h"

namespace toolfiles {

// Thrown when the content holds more than the bound; what() says so.
class FileTooLarge : public FileError {
public:
    using FileError::FileError;
};

// The content of a regular file of at most maxBytes. Throws FileTooLarge,
// or FileError whose what() reads after the file's name: "cannot read it:
// Permission denied", "it is a FIFO, not a regular file".
std::string readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

// At most maxBytes from a descriptor open for reading (standard input),
// whatever it is, until its end. Throws as readRegularFile does.
std::string readBoundedStream(int fd, std::size_t maxBytes);

}  // namespace toolfiles

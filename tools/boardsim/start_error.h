// Why boardsim's boards could not start.
#pragma once

#include <stdexcept>

namespace boardsim {

// A simulator that could not start: a port taken, a bad address, an
// unreadable EEPROM file. what() says which, for a person.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An EEPROM folder or file that boardsim refuses to use: a symbolic link, not
// a regular file, or not one that this user may write.
class EepromSetupError : public StartError {
public:
    using StartError::StartError;
};

}  // namespace boardsim

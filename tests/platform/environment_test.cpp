// Where the trace may write: openAppending on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/environment.h"

namespace boardtest {
namespace {

namespace platform = boardlink::platform;

// Files of procfs pass as regular files of the process's own user, but a
// trace line written to one would change the process: they are refused,
// while a plain file of the same user is taken.
TEST(TraceOutput, FilesOfProcfsAreRefusedAndAPlainFileIsTaken) {
    for (const char* path : {"/proc/self/attr/current", "/proc/self/mem", "/proc/self/comm"}) {
        SCOPED_TRACE(path);
        const platform::OutputHandle output = platform::openAppending(path);
        EXPECT_EQ(output, platform::noOutput);
        platform::closeOutput(output);
    }
    const auto plain = std::filesystem::temp_directory_path() / ("boardlink-output-" + std::to_string(::getpid()));
    const platform::OutputHandle output = platform::openAppending(plain.c_str());
    EXPECT_NE(output, platform::noOutput);
    EXPECT_EQ(platform::writeOnce(output, "line\n", 5), 5U);
    platform::closeOutput(output);
    EXPECT_EQ(std::filesystem::file_size(plain), 5U);
    std::filesystem::remove(plain);
}

}  // namespace
}  // namespace boardtest

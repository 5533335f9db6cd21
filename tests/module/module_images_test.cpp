// The golden corpus: every memory image in tests/module/images decoded
// through libboardlink_module's C interface, compared with the document
// stored beside it. BOARDLINK_UPDATE_GOLDEN=1 writes the documents instead;
// review their diff as you would code.
#include <boardlink_module.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::uint8_t> bytesOf(const fs::path& path) {
    // Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte. A file that
    // cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string decoded(const std::vector<std::uint8_t>& image, int document) {
    std::size_t needed = 0;
    // The first call only asks for the size: without a buffer it fails with ERANGE but still sets
    // needed, which counts the terminating NUL.
    EXPECT_FALSE(boardlink_module_decode(image.data(), image.size(), document, nullptr, 0, &needed));
    EXPECT_EQ(errno, ERANGE);
    std::string text(needed, '\0');
    std::size_t again = 0;
    EXPECT_TRUE(boardlink_module_decode(image.data(), image.size(), document, text.data(), text.size(), &again));
    EXPECT_EQ(again, needed);
    text.resize(needed - 1);  // the NUL
    return text;
}

std::vector<fs::path> images() {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(MODULE_IMAGES))
        if (entry.path().extension() == ".bin") found.push_back(entry.path());
    // A directory is listed in no particular order; sorting gives every run the same sequence.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ModuleImages, EachImageDecodesToItsStoredDocument) {
    // Only the variable's presence counts, so even a value of 0 turns writing on.
    const bool update = std::getenv("BOARDLINK_UPDATE_GOLDEN") != nullptr;
    const std::vector<fs::path> found = images();
    // An empty or wrong directory would otherwise let the loop below pass without checking
    // anything.
    ASSERT_GE(found.size(), 19u) << "the corpus is " << MODULE_IMAGES;
    for (const fs::path& image : found) {
        const Json document = Json::parse(decoded(bytesOf(image), BOARDLINK_MODULE_BOTH));
        fs::path stored = image;
        stored.replace_extension(".json");
        if (update) {
            // The temporary stream closes at the end of the statement, so the document is written
            // out before the next image; nothing is compared in this mode.
            std::ofstream(stored) << document.dump(2) << '\n';
            continue;
        }
        std::ifstream in(stored);
        ASSERT_TRUE(in) << stored << " is missing: run with BOARDLINK_UPDATE_GOLDEN=1";
        // Compares parsed documents, so indentation and the order of keys do not matter.
        EXPECT_EQ(document, Json::parse(in)) << image.filename();
    }
}

TEST(ModuleImages, EachDocumentAloneIsItsPartOfBoth) {
    for (const fs::path& image : images()) {
        const std::vector<std::uint8_t> bytes = bytesOf(image);
        const Json both = Json::parse(decoded(bytes, BOARDLINK_MODULE_BOTH));
        EXPECT_EQ(Json::parse(decoded(bytes, BOARDLINK_MODULE_IDENTIFICATION)), both["identification"]);
        EXPECT_EQ(Json::parse(decoded(bytes, BOARDLINK_MODULE_DIAGNOSTICS)), both["diagnostics"]);
        EXPECT_EQ(both["identification"]["schema_version"], boardlink_module_schema_version());
    }
}

TEST(ModuleLibrary, RefusesWhatItCannotUse) {
    const std::uint8_t image[1] = {0x03};
    char buffer[256];
    std::size_t needed = 0;
    struct Case {
        const char* what;
        const std::uint8_t* image;
        std::size_t length;
        int document;
        char* buffer;
        std::size_t capacity;
        std::size_t* needed;
    };
    // Each case spoils one argument of an otherwise usable call. A null buffer is refused only
    // because its capacity is 10; with a capacity of 0 it is the size query.
    const Case cases[] = {
        {"no image", nullptr, 1, BOARDLINK_MODULE_BOTH, buffer, sizeof buffer, &needed},
        {"unknown document", image, 1, 7, buffer, sizeof buffer, &needed},
        {"no size", image, 1, BOARDLINK_MODULE_BOTH, buffer, sizeof buffer, nullptr},
        {"no buffer with a capacity", image, 1, BOARDLINK_MODULE_BOTH, nullptr, 10, &needed},
    };
    for (const Case& c : cases) {
        // Cleared before each call, so an EINVAL left by the case before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_FALSE(boardlink_module_decode(c.image, c.length, c.document, c.buffer, c.capacity, c.needed)) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // An empty image is a module that gave nothing, not a caller's mistake.
    ASSERT_TRUE(boardlink_module_decode(nullptr, 0, BOARDLINK_MODULE_IDENTIFICATION, buffer, sizeof buffer, &needed));
    EXPECT_EQ(Json::parse(buffer)["condition"], "truncated");
}

TEST(ModuleLibrary, ABufferOneByteShortGetsNothingButTheSize) {
    const std::vector<std::uint8_t> image = bytesOf(fs::path(MODULE_IMAGES) / "sfp-internal.bin");
    std::size_t needed = 0;
    boardlink_module_decode(image.data(), image.size(), BOARDLINK_MODULE_DIAGNOSTICS, nullptr, 0, &needed);
    // Filled with a known character so that any byte written shows. The string has the full size
    // although one byte less is announced, so an overrun by one would land inside it and be seen.
    std::string buffer(needed, 'x');
    errno = 0;
    EXPECT_FALSE(boardlink_module_decode(image.data(), image.size(), BOARDLINK_MODULE_DIAGNOSTICS, buffer.data(),
                                         needed - 1, &needed));
    EXPECT_EQ(errno, ERANGE);
    // Not even a shortened text or a lone NUL may be left behind.
    EXPECT_EQ(buffer, std::string(needed, 'x'));
}

}  // namespace

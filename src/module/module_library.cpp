// The C interface of libboardlink_module (boardlink_module.h): the module
// read through libboardlink's I2C calls, and documents written into the
// caller's buffers.
#ifdef _WIN32
#  include <winsock2.h>
#endif

#include <boardlink.h>
#include <boardlink_module.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "module_document.h"
#include "module_memory.h"

namespace {

// An I2C call failed; libboardlink left the cause.
struct LinkFailed {};

// Carries the module reader's accesses to libboardlink. A failed call becomes a LinkFailed
// exception, so the reading code needs no check after each access; readMemory() catches it before
// the C interface returns.
class LinkModuleBus : public modulemap::ModuleBus {
public:
    explicit LinkModuleBus(std::uint16_t link) : link_(link) {}
    void read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) override {
        // The count is narrowed to 8 bits: 256 bytes would turn into 0. Callers must therefore ask
        // for at most 255, which the reader keeps by going page by page.
        if (!I2C_Read(link_, device, offset, static_cast<std::uint8_t>(bytes.size()), bytes.data(), 1, 1))
            throw LinkFailed{};
    }
    void write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) override {
        if (!I2C_Write(link_, device, offset, &byte, 1, 1, 1)) throw LinkFailed{};
    }

private:
    std::uint16_t link_;
};

#ifdef _WIN32
// As libboardlink's DLL does, the cause goes to WSAGetLastError() too.
int windowsSocketsCode(int cause) {
    // ERANGE and ENOMEM have counterparts of their own; EINVAL, the third cause passed to fail()
    // here, takes the default.
    switch (cause) {
        case ERANGE:
            return WSAENOBUFS;
        case ENOMEM:
            return WSA_NOT_ENOUGH_MEMORY;
        default:
            return WSAEINVAL;
    }
}
#endif

// Returns false so that a caller can leave with "return fail(...)". It is not for a failed I2C
// call, whose cause libboardlink has already set and this would overwrite.
bool fail(int cause) {
    errno = cause;
#ifdef _WIN32
    WSASetLastError(windowsSocketsCode(cause));
#endif
    return false;
}

// Must be asked before documentText(), which treats any number it does not list as a request for
// both documents.
bool knownDocument(int document) {
    return document == BOARDLINK_MODULE_IDENTIFICATION || document == BOARDLINK_MODULE_DIAGNOSTICS ||
           document == BOARDLINK_MODULE_BOTH;
}

std::string documentText(const modulemap::ModuleDescription& module, int document) {
    switch (document) {
        case BOARDLINK_MODULE_IDENTIFICATION:
            return modulemap::identificationDocument(module).dump();
        case BOARDLINK_MODULE_DIAGNOSTICS:
            return modulemap::diagnosticsDocument(module).dump();
        default:
            // Both documents come from one decoded module, so they describe the same read.
            return nlohmann::json{{"identification", modulemap::identificationDocument(module)},
                                  {"diagnostics", modulemap::diagnosticsDocument(module)}}
                .dump();
    }
}

// Copies text and its NUL when it fits; *needed gets its size either way.
bool handOver(const std::string& text, char* buffer, std::size_t capacity, std::size_t* needed) {
    *needed = text.size() + 1;
    // Nothing is copied when the text does not fit. As at least the NUL is needed, capacity 0 ends
    // here too, so a null buffer never reaches memcpy: a text of 10 characters reports 11.
    if (capacity < *needed) return fail(ERANGE);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Decodes and writes in one step. Running out of memory becomes ENOMEM here, since an exception
// must not leave through the C functions.
bool decodeInto(const modulemap::ModuleMemory& memory, int document, char* buffer, std::size_t capacity,
                std::size_t* needed) {
    try {
        return handOver(documentText(modulemap::decode(memory), document), buffer, capacity, needed);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

bool readMemory(std::uint16_t link, bool whole, modulemap::ModuleMemory& memory) {
    try {
        LinkModuleBus bus(link);
        memory = modulemap::readModuleMemory(bus, whole);
        return true;
    } catch (const LinkFailed&) {
        // errno stays as libboardlink left it.
        return false;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

}  // namespace

extern "C" {

int boardlink_module_schema_version(void) { return modulemap::schemaVersion; }

// Needs a real image pointer even for capacity 0, unlike the two document functions below.
bool boardlink_module_read_image(uint16_t link, uint8_t* image, size_t capacity, size_t* length) {
    if (image == nullptr || length == nullptr) return fail(EINVAL);
    modulemap::ModuleMemory memory;
    if (!readMemory(link, true, memory)) return false;
    const std::vector<std::uint8_t> bytes = modulemap::imageOf(memory);
    *length = bytes.size();
    // The length is already set, so the caller learns the size it needs. The module has been read
    // by then, and a second attempt reads it again.
    if (capacity < bytes.size()) return fail(ERANGE);
    std::memcpy(image, bytes.data(), bytes.size());
    return true;
}

// A null image of length 0 is accepted and gives a document with the condition "truncated".
bool boardlink_module_decode(const uint8_t* image, size_t length, int document, char* buffer, size_t capacity,
                             size_t* needed) {
    if ((image == nullptr && length > 0) || needed == nullptr || (buffer == nullptr && capacity > 0) ||
        !knownDocument(document))
        return fail(EINVAL);
    return decodeInto(modulemap::memoryOfImage(std::span(image, length)), document, buffer, capacity, needed);
}

// A call that ends with ERANGE has read the module already. A retry reads it anew, and latched
// CMIS flags that the first read cleared may be missing from the second document.
bool boardlink_module_read(uint16_t link, int document, char* buffer, size_t capacity, size_t* needed) {
    if (needed == nullptr || (buffer == nullptr && capacity > 0) || !knownDocument(document)) return fail(EINVAL);
    modulemap::ModuleMemory memory;
    if (!readMemory(link, false, memory)) return false;
    return decodeInto(memory, document, buffer, capacity, needed);
}

}  // extern "C"

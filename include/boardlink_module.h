/*
 * libboardlink_module: the plug-in module on a board's I2C bus (SFP at the
 * 8-bit addresses 0xA0 and 0xA2, QSFP and CMIS modules at 0xA0 with paged
 * upper memory),
 * read through libboardlink and decoded into a JSON document.
 *
 * The documents are those that `boardctl --json module show` and
 * `boardctl --json module diag` print; docs/modules.md describes them.
 * Every document carries "schema_version".
 *
 * A memory image is a module's memory as bytes, one layout for each
 * family: an SFP's A0h (256 bytes) then A2h (256 bytes); a QSFP's lower
 * page, upper page 00h, then upper page 03h (128 bytes each); a CMIS
 * module's lower page, then upper pages 00h, 01h, 02h, 10h and 11h (the
 * last two of bank 0). A shorter image holds what was read: an SFP
 * without diagnostics stops after A0h, a QSFP or CMIS module of flat
 * memory after upper page 00h. boardsim serves such images.
 *
 * The caller owns every buffer; nothing is allocated across the boundary.
 * A function that fails returns false and leaves the cause in errno (on
 * Windows in WSAGetLastError(), as libboardlink does: WSAENOBUFS for
 * ERANGE, WSAEINVAL for EINVAL):
 *   ERANGE  the buffer is too small; *needed holds the size that fits
 *   EINVAL  a null pointer where one is needed, or an unknown document kind
 *   others  what libboardlink's I2C_Read or I2C_Write left
 * A module that is absent, unknown or unsound is not a failure: the
 * document's "condition" says so.
 *
 * Decoding may run on any thread. Two reads of the same link's module must
 * not overlap: a QSFP's page select holds between their transfers.
 */
#ifndef BOARDLINK_MODULE_H
#define BOARDLINK_MODULE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(BOARDLINK_MODULE_BUILDING)
#    define BOARDLINK_MODULE_API __declspec(dllexport)
#  else
#    define BOARDLINK_MODULE_API __declspec(dllimport)
#  endif
#else
#  define BOARDLINK_MODULE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The "schema_version" of the documents that this library writes. */
#define BOARDLINK_MODULE_SCHEMA_VERSION 1

/* The largest memory image: a CMIS module's lower page and five upper pages. */
#define BOARDLINK_MODULE_IMAGE_MAX 768

/* Which document to write. */
enum boardlink_module_document {
    BOARDLINK_MODULE_IDENTIFICATION = 0, /* module show: identification and checksums */
    BOARDLINK_MODULE_DIAGNOSTICS = 1,    /* module diag: readings, thresholds, flags, lanes */
    BOARDLINK_MODULE_BOTH = 2            /* an object {"identification": ..., "diagnostics": ...} */
};

/* The schema version that the library writes (BOARDLINK_MODULE_SCHEMA_VERSION when built). */
BOARDLINK_MODULE_API int boardlink_module_schema_version(void);

/*
 * Reads the memory image of the module on a connected link (a QSFP is
 * left with upper page 00h selected). *length receives the image's size,
 * at most BOARDLINK_MODULE_IMAGE_MAX; ERANGE when capacity is smaller.
 */
BOARDLINK_MODULE_API bool boardlink_module_read_image(uint16_t link, uint8_t* image, size_t capacity, size_t* length);

/*
 * Decodes a memory image of any length into a document, written to
 * buffer with its terminating NUL. *needed receives the size that the
 * document takes, NUL included, whether or not it fitted; buffer may be
 * null when capacity is 0, to learn the size.
 */
BOARDLINK_MODULE_API bool boardlink_module_decode(const uint8_t* image, size_t length, int document, char* buffer,
                                                  size_t capacity, size_t* needed);

/*
 * Reads the module on a link and decodes it, as the two functions above.
 * A buffer that is too small loses the reading: give 64 KiB, or read the
 * image once and decode it as often as needed.
 */
BOARDLINK_MODULE_API bool boardlink_module_read(uint16_t link, int document, char* buffer, size_t capacity,
                                                size_t* needed);

#ifdef __cplusplus
}
#endif

#endif

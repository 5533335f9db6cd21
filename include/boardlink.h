/*
 * boardlink: host-side control of network-attached test boards.
 *
 * Every function but GetAPIRev takes a link number (0 to 1023) first and
 * returns true on success. After a false result errno tells why (on Windows
 * WSAGetLastError() does, with the WSA codes of the same names: WSAEINVAL,
 * WSAENOTCONN, WSAETIMEDOUT, WSAECONNREFUSED, WSAECONNRESET, WSAEMSGSIZE...;
 * there errno is not promised, as the DLL's C runtime may not be the caller's):
 *   EINVAL       an argument was refused (link number above 1023, null
 *                pointer, supply value out of range, address text that is
 *                not an IPv4 address); nothing was sent or changed
 *   ENOTCONN     the link has no connected socket; nothing was sent
 *   ETIMEDOUT    Connect took longer than 3 s, or a frame did not go out
 *                within 3 s, or its reply was not whole 3 s after that
 *                (the bounds that BOARDLINK_CONNECT_TIMEOUT_MS and
 *                BOARDLINK_REPLY_TIMEOUT_MS set, in ms, if the environment
 *                sets them, or boardlink_set_time_limits for one link;
 *                BOARDLINK_TRACE=stderr or =FILE traces every frame; see
 *                docs/trace.md)
 *   ECONNREFUSED nothing accepts connections at the board's address and port
 *   ECONNRESET   the board closed or reset the connection
 *   EMSGSIZE     the reply filled the 1024-byte reply buffer, which no reply does
 *   ENOMEM       an address reader could not make its text (readIPConfiguration,
 *                readIPMask, readGateway); the buffer is left as it was
 *   other        what the operating system reported
 * A call that sends several frames leaves the cause of the first that failed.
 * Values read through pointers are written even when the call fails, unless
 * the argument itself was refused or EEPROM_Read's address write failed (see
 * below): from the process's shared reply buffer, which may hold another
 * board's reply. Test the result first.
 *
 * A link loses step when an exchange fails, or its reply fills the reply
 * buffer: a late or surplus reply may still come. When that call returns,
 * the link's connection is reset (closed abortively), so nothing the board
 * sends later is taken for a reply, and no frame that the board has not yet
 * acknowledged reaches it later; the link's next call connects again to the
 * same address and port first (within 3 s) and, if that fails, sends
 * nothing and fails with the connect's cause. The failing call's other
 * frames still go out on the old connection, except in EEPROM_Write and
 * EEPROM_Read, which stop after a failed address write so that no byte goes
 * to the wrong address. Not caught: the tail of a shorter reply that
 * arrives after its command took its bytes still reaches the next command.
 * Nor can a reset undo a frame that the board took before the network
 * failed: a write that fails may have been carried out, its reply lost.
 * A command waits at most 3 s to connect again, plus 6 s per frame.
 *
 * Threads: any function may be called from any thread. Calls on different
 * links run in parallel; a board that does not answer holds up only calls
 * on its own link. Calls on one link take turns: each holds its link for
 * all its frames and pauses, so no other thread's command lands between
 * them, and Connect and Disconnect wait for the call in progress on their
 * link. The caller still decides the order of calls that two threads make
 * on one link, and must not Disconnect (or Connect elsewhere) a link that
 * another thread still uses. The one shared command frame carries over from
 * each command to the next that writes its bytes, on any link.
 */
#ifndef BOARDLINK_H
#define BOARDLINK_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
/* <windows.h> (through <winspool.h>) makes SetPort a macro for the printer
 * function SetPortA or SetPortW; this library's SetPort is another function.
 * Define WIN32_LEAN_AND_MEAN, or include this header after <windows.h>. */
#  ifdef SetPort
#    undef SetPort
#  endif
#  if defined(BOARDLINK_BUILDING)
#    define BOARDLINK_API __declspec(dllexport)
#  else
#    define BOARDLINK_API __declspec(dllimport)
#  endif
#else
#  define BOARDLINK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library and links */

/* Revision of this interface: always 4096 (0x1000). */
BOARDLINK_API int32_t GetAPIRev(void);
/* Opens a TCP link to the board at dotted-decimal address:port (host byte order); false if not connected within 3 s.
 * Address text that is not an IPv4 address is refused and leaves the link as it was. */
BOARDLINK_API bool Connect(uint16_t linkIndex, const char *address, uint16_t port);
/* Closes the link's socket and forgets its board; false if the link held neither. */
BOARDLINK_API bool Disconnect(uint16_t linkIndex);

/* Raw register access */

/* Reads (writeFlag 0) or writes (otherwise) a 16-bit register; bank counts modulo 16; false on link failure. */
BOARDLINK_API bool AccessBoardRegister(uint16_t linkIndex, uint16_t writeFlag, uint16_t bank, uint16_t registerNumber,
                                       uint16_t *value);

/* Supply and port controls */

/* Writes the port register (2); false on link failure. */
BOARDLINK_API bool SetPort(uint16_t linkIndex, uint8_t bank, uint16_t portValue);
/* Reads the port register (2) into *portValue; false on link failure. */
BOARDLINK_API bool GetPort(uint16_t linkIndex, uint8_t bank, uint16_t *portValue);
/* Sets the module supply to selection 0, 1 or 2 (315, 330, 345 in units of 10 mV); any other selection writes 0; false
 * on link failure. */
BOARDLINK_API bool SetPower(uint16_t linkIndex, uint8_t bank, uint16_t powerSelection);
/* Sets the module supply (register 53) to voltage in units of 10 mV, not in volts (330 sets 3.30 V; 3.3f sets 30 mV),
 * truncated toward zero; false if outside 0 to 65535 or on link failure. */
BOARDLINK_API bool Set_Module_VCC(uint16_t linkIndex, uint8_t bank, float voltage);
/* Sets the amplitude of the noise on the supply (register 57, board units); false on link failure. */
BOARDLINK_API bool Set_VCC_noise_amplitude(uint16_t linkIndex, uint8_t bank, uint16_t amplitude);
/* Sets the noise frequency (board units; high word to register 58, then low word to 59); false unless both writes
 * succeed. */
BOARDLINK_API bool Set_VCC_noise_frequency(uint16_t linkIndex, uint8_t bank, uint32_t frequency);

/* Monitor readings: currents and temperature in the board's raw units, voltages in volts */

/* Reads the supply current sense (register 36, raw) into *reading; false on link failure. */
BOARDLINK_API bool GetCurrent_sens(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the VCC1 current sense (register 65, raw) into *reading; false on link failure. */
BOARDLINK_API bool GetCurrent_sens_VCC1(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the VCCTX current sense (register 37, raw) into *reading; false on link failure. */
BOARDLINK_API bool GetCurrent_sens_VCCTX(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the VCCRX current sense (register 38, raw) into *reading; false on link failure. */
BOARDLINK_API bool GetCurrent_sens_VCCRX(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the supply voltage VCC (register 39) in volts into *reading; false on link failure. */
BOARDLINK_API bool Get_VCC(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the supply voltage VCC1 (register 64) in volts into *reading; false on link failure. */
BOARDLINK_API bool Get_VCC1(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the supply voltage VCCTX (register 40) in volts into *reading; false on link failure. */
BOARDLINK_API bool Get_VCCTX(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the supply voltage VCCRX (register 41) in volts into *reading; false on link failure. */
BOARDLINK_API bool Get_VCCRX(uint16_t linkIndex, uint8_t bank, double *reading);
/* Reads the temperature (register 16, raw, unsigned) into *reading; false on link failure. */
BOARDLINK_API bool Get_temperature(uint16_t linkIndex, uint8_t bank, double *reading);

/* EEPROM bytes */

/* Stores one EEPROM byte at eepromAddress; false unless both the address and the data write succeed.
 * After a failed address write the data write does not go out. */
BOARDLINK_API bool EEPROM_Write(uint16_t linkIndex, uint8_t bank, uint16_t eepromAddress, uint8_t dataByte);
/* Reads the EEPROM byte at eepromAddress into *dataByte; false unless both accesses succeed.
 * After a failed address write the read does not go out and *dataByte is left untouched. */
BOARDLINK_API bool EEPROM_Read(uint16_t linkIndex, uint8_t bank, uint16_t eepromAddress, uint8_t *dataByte);

/* I2C transfers on the module's bus */

/* Writes length bytes (0 to 255) in packets of 64, pausing 10 ms after each full packet; false if any packet failed. */
BOARDLINK_API bool I2C_Write(uint16_t linkIndex, uint8_t deviceAddress, uint8_t offset, const uint8_t *writeData,
                             uint8_t length, uint8_t firstPacketFlag, uint8_t lastPacketFlag);
/* Reads length bytes (0 to 255) into readBuffer in one packet; false on link failure. */
BOARDLINK_API bool I2C_Read(uint16_t linkIndex, uint8_t deviceAddress, uint8_t offset, uint8_t length,
                            uint8_t *readBuffer, uint8_t firstPacketFlag, uint8_t lastPacketFlag);

/* The board's own network settings, as dotted-decimal text */

/* Sets the board's IPv4 address from a dotted quad such as "192.168.1.10"; false if the text is not a dotted quad or a
 * write failed. */
BOARDLINK_API bool ChangeIPConfiguration(uint16_t linkIndex, const char *addressText);
/* Sets the board's network mask from a dotted quad; false if the text is not a dotted quad or a write failed. */
BOARDLINK_API bool SetEthIPMask(uint16_t linkIndex, const char *addressText);
/* Sets the board's gateway from a dotted quad; false if the text is not a dotted quad or a write failed. */
BOARDLINK_API bool SetEthIPGateway(uint16_t linkIndex, const char *addressText);
/* Reads the board's IPv4 address as text into a buffer of at least 16 bytes; false unless both reads succeed. */
BOARDLINK_API bool readIPConfiguration(uint16_t linkIndex, char *addressBuffer);
/* Reads the board's network mask as text into a buffer of at least 16 bytes; false unless both reads succeed. */
BOARDLINK_API bool readIPMask(uint16_t linkIndex, char *addressBuffer);
/* Reads the board's gateway as text into a buffer of at least 16 bytes; false unless both reads succeed. */
BOARDLINK_API bool readGateway(uint16_t linkIndex, char *addressBuffer);

/* Time limits of one link, beyond the interface's 29 functions */

/* Sets the connect bound and the send and reply bounds of one link, 1 to 600000 ms each, 0 for the process's (the
 * environment's, else 3000). May come before Connect; waits for a call in progress on the link; in force from the
 * link's next exchange. Connect again and a reconnect keep them, Disconnect restores the process's. False, with
 * nothing changed, for a link number above 1023 or a bound above 600000 (EINVAL). */
BOARDLINK_API bool boardlink_set_time_limits(uint16_t linkIndex, uint32_t connectMs, uint32_t replyMs);

#ifdef __cplusplus
}
#endif

#endif /* BOARDLINK_H */

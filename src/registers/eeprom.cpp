// EEPROM bytes through the address register (10) and the data register (11).
// The data access goes out only once the board holds the address: otherwise
// the byte would be stored at, or read from, whatever address it held before.
#include "boardlink.h"
#include "link/argument_check.h"
#include "registers/register_access.h"

using boardlink::BoardRegister;

extern "C" {

BOARDLINK_API bool EEPROM_Write(uint16_t linkIndex, uint8_t bank, uint16_t eepromAddress, uint8_t dataByte) {
    if (boardlink::refuseLinkNumber(linkIndex)) return false;
    boardlink::LinkCall call(linkIndex);
    const uint16_t tempo = dataByte;
    return boardlink::writeRegister(call, bank, BoardRegister::EEPROM_Address, eepromAddress) &&
           boardlink::writeRegister(call, bank, BoardRegister::EEPROM_Data, tempo);
}

BOARDLINK_API bool EEPROM_Read(uint16_t linkIndex, uint8_t bank, uint16_t eepromAddress, uint8_t* dataByte) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(dataByte)) return false;
    boardlink::LinkCall call(linkIndex);
    if (!boardlink::writeRegister(call, bank, BoardRegister::EEPROM_Address, eepromAddress)) return false;
    uint16_t tempo = 0;
    const bool result = boardlink::readRegister(call, bank, BoardRegister::EEPROM_Data, tempo);
    *dataByte = static_cast<uint8_t>(tempo & 0xFF);
    return result;
}

}  // extern "C"

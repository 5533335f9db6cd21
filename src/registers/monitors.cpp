// Monitor readings: one register read each, divided as the register map
// says (the supply voltages in volts, currents and temperature as the board
// gives them).
#include "boardlink.h"
#include "link/argument_check.h"
#include "register_map.h"
#include "registers/register_access.h"

namespace {

using boardlink::BoardRegister;

bool readMonitor(uint16_t linkIndex, uint8_t bank, BoardRegister reg, double divisor, double* reading) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(reading)) return false;
    boardlink::LinkCall call(linkIndex);
    uint16_t tempo = 0;
    const bool result = boardlink::readRegister(call, bank, reg, tempo);
    *reading = static_cast<double>(tempo) / divisor;
    return result;
}

}  // namespace

// One exported function for each monitor of the register map.
#define BOARDLINK_MONITOR(name, function, unit, divisor, meaning)                  \
  BOARDLINK_API bool function(uint16_t linkIndex, uint8_t bank, double* reading) { \
    return readMonitor(linkIndex, bank, BoardRegister::name, divisor, reading);    \
  }

extern "C" {

BOARDLINK_MONITOR_MAP(BOARDLINK_MONITOR)

}  // extern "C"

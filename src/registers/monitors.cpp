// Monitor readings: one register read each, the supply voltages in volts
// (eight fractional bits), currents and temperature as the board gives them.
#include "boardlink.h"
#include "link/argument_check.h"
#include "registers/register_access.h"

namespace {

using boardlink::BoardRegister;

// What a reading is divided by: the board gives currents and the temperature
// in its own units, and voltages in 1/256 V.
constexpr double rawUnits = 1.0;
constexpr double countsPerVolt = 256.0;

bool readMonitor(uint16_t linkIndex, uint8_t bank, BoardRegister reg, double divisor, double* reading) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(reading)) return false;
    boardlink::LinkCall call(linkIndex);
    uint16_t tempo = 0;
    const bool result = boardlink::readRegister(call, bank, reg, tempo);
    *reading = static_cast<double>(tempo) / divisor;
    return result;
}

}  // namespace

#define BOARDLINK_MONITOR(function, reg, divisor)                                  \
  BOARDLINK_API bool function(uint16_t linkIndex, uint8_t bank, double* reading) { \
    return readMonitor(linkIndex, bank, BoardRegister::reg, divisor, reading);     \
  }

extern "C" {

BOARDLINK_MONITOR(GetCurrent_sens, Current_sens, rawUnits)
BOARDLINK_MONITOR(GetCurrent_sens_VCC1, Current_sens_VCC1, rawUnits)
BOARDLINK_MONITOR(GetCurrent_sens_VCCTX, Current_sens_VCCTX, rawUnits)
BOARDLINK_MONITOR(GetCurrent_sens_VCCRX, Current_sens_VCCRX, rawUnits)
BOARDLINK_MONITOR(Get_VCC, VCC, countsPerVolt)
BOARDLINK_MONITOR(Get_VCC1, VCC1, countsPerVolt)
BOARDLINK_MONITOR(Get_VCCTX, VCCTX, countsPerVolt)
BOARDLINK_MONITOR(Get_VCCRX, VCCRX, countsPerVolt)
BOARDLINK_MONITOR(Get_temperature, Temperature, rawUnits)

}  // extern "C"

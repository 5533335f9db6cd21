// The board registers that the named functions use.
#pragma once

#include <cstdint>

namespace boardlink {

enum class BoardRegister : std::uint16_t {
    Port = 2,
    EthIP_MSB = 3,
    EthIP_LSB = 4,
    EthIPMask_MSB = 5,
    EthIPMask_LSB = 6,
    EthIPGateway_MSB = 7,
    EthIPGateway_LSB = 8,
    EEPROM_Address = 10,
    EEPROM_Data = 11,
    Temperature = 16,
    Current_sens = 36,
    Current_sens_VCCTX = 37,
    Current_sens_VCCRX = 38,
    VCC = 39,
    VCCTX = 40,
    VCCRX = 41,
    Module_VCC = 53,
    VCC_noise_amplitude = 57,
    VCC_noise_frequency_MSB = 58,
    VCC_noise_frequency_LSB = 59,
    VCC1 = 64,
    Current_sens_VCC1 = 65,
};

}  // namespace boardlink

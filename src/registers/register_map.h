// The board registers that the named functions use.
#pragma once

#include <cstdint>

namespace boardlink {

// Each register once: its name and number.
#define BOARDLINK_REGISTER_MAP(REGISTER) \
  REGISTER(Port, 2)                      \
  REGISTER(EthIP_MSB, 3)                 \
  REGISTER(EthIP_LSB, 4)                 \
  REGISTER(EthIPMask_MSB, 5)             \
  REGISTER(EthIPMask_LSB, 6)             \
  REGISTER(EthIPGateway_MSB, 7)          \
  REGISTER(EthIPGateway_LSB, 8)          \
  REGISTER(EEPROM_Address, 10)           \
  REGISTER(EEPROM_Data, 11)              \
  REGISTER(Temperature, 16)              \
  REGISTER(Current_sens, 36)             \
  REGISTER(Current_sens_VCCTX, 37)       \
  REGISTER(Current_sens_VCCRX, 38)       \
  REGISTER(VCC, 39)                      \
  REGISTER(VCCTX, 40)                    \
  REGISTER(VCCRX, 41)                    \
  REGISTER(Module_VCC, 53)               \
  REGISTER(VCC_noise_amplitude, 57)      \
  REGISTER(VCC_noise_frequency_MSB, 58)  \
  REGISTER(VCC_noise_frequency_LSB, 59)  \
  REGISTER(VCC1, 64)                     \
  REGISTER(Current_sens_VCC1, 65)

#define BOARDLINK_REGISTER_ENUMERATOR(name, number) name = number,
enum class BoardRegister : std::uint16_t { BOARDLINK_REGISTER_MAP(BOARDLINK_REGISTER_ENUMERATOR) };
#undef BOARDLINK_REGISTER_ENUMERATOR

// The register's name in the map, or null for a register that has none.
constexpr const char* registerName(std::uint16_t number) {
#define BOARDLINK_REGISTER_CASE(name, number) \
  case number:                                \
    return #name;
    switch (number) { BOARDLINK_REGISTER_MAP(BOARDLINK_REGISTER_CASE) }
#undef BOARDLINK_REGISTER_CASE
    return nullptr;
}

}  // namespace boardlink

/* Register reads made from C, for the Python benchmark to set beside the
   binding's own: the same read on the same link, in the same process. */
#include <stdbool.h>
#include <stdint.h>

#include <boardlink.h>

/* Reads the register count times on the link; false at the first failure. */
__attribute__((visibility("default"))) bool readRegisterTimes(uint16_t link, uint16_t registerNumber, int32_t count) {
    uint16_t value = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!AccessBoardRegister(link, 0, 0, registerNumber, &value)) return false;
    }
    return true;
}

/* The header compiles as C99, and a C test application links against the library. */
#include <stdio.h>
#include <stdlib.h>

#include "boardlink.h"

int main(int argc, char **argv) {
    double volts = 0.0;
    char address[16];
    if (argc < 3) {
        printf("interface revision %d\n", (int)GetAPIRev());
        return 0;
    }
    if (!Connect(0, argv[1], (uint16_t)atoi(argv[2]))) return 1;
    if (!SetPower(0, 0, 1) || !Get_VCC(0, 0, &volts) || !readIPConfiguration(0, address)) return 1;
    printf("VCC %.3f V, board address %s\n", volts, address);
    return Disconnect(0) ? 0 : 1;
}

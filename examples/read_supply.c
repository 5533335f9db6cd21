/* Sets a board's supply to 3.30 V and reads back the supply voltage and the
   board's address. Usage: read_supply ADDRESS PORT */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <boardlink.h>

int main(int argc, char **argv) {
    const uint16_t link = 0;
    double volts = 0.0;
    char address[16];

    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS PORT (interface revision %d)\n", argv[0], (int)GetAPIRev());
        return 2;
    }
    if (!Connect(link, argv[1], (uint16_t)atoi(argv[2]))) {
        fprintf(stderr, "connect %s:%s: %s\n", argv[1], argv[2], strerror(errno));
        return 1;
    }
    /* The supply is set in units of 10 mV: 330 is 3.30 V (3.3f would set 30 mV). */
    if (!Set_Module_VCC(link, 0, 330.0f) || !Get_VCC(link, 0, &volts) || !readIPConfiguration(link, address)) {
        fprintf(stderr, "board: %s\n", strerror(errno));
        Disconnect(link);
        return 1;
    }
    printf("VCC %.3f V, board address %s\n", volts, address);
    Disconnect(link);
    return 0;
}

/* A Windows test application using boardlink.dll: selects the 3.30 V supply,
   reads back the supply voltage and the board's address, and names the cause
   of a failure. Usage: windows_caller ADDRESS PORT */
#define WIN32_LEAN_AND_MEAN /* keeps <windows.h> from making SetPort a macro for a printer function */
#include <boardlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <winsock2.h> /* WSAGetLastError */

int main(int argc, char **argv) {
    const uint16_t link = 0;
    double volts = 0.0;
    char address[16];

    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    if (!Connect(link, argv[1], (uint16_t)atoi(argv[2]))) {
        fprintf(stderr, "connect %s:%s: Windows Sockets error %d\n", argv[1], argv[2], WSAGetLastError());
        return 1;
    }
    if (!SetPower(link, 0, 1) || !SetPort(link, 0, 0x0003) || !Get_VCC(link, 0, &volts) ||
        !readIPConfiguration(link, address)) {
        fprintf(stderr, "board: Windows Sockets error %d\n", WSAGetLastError());
        Disconnect(link);
        return 1;
    }
    printf("VCC %.3f V, board address %s\n", volts, address);
    Disconnect(link);
    return 0;
}

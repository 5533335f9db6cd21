"""Selects the 3.30 V supply, reads the monitors and keeps a serial number in the EEPROM.
Usage: python3 first_board.py ADDRESS PORT"""
import sys

import boardlink

with boardlink.connect(sys.argv[1], int(sys.argv[2])) as board:
    board.select_supply(1)  # 0: 3.15 V, 1: 3.30 V, 2: 3.45 V
    readings = board.readings()
    print(f"VCC {readings.vcc_volts:.3f} V, supply current {readings.current_raw:g}, board {board.address}")
    board.eeprom_write(0x0100, b"SN-0042")
    print("EEPROM at 0x0100:", board.eeprom_read(0x0100, 7).decode())
    print("I2C device 0xA0:", board.i2c_read(0xA0, 0, 4).hex())

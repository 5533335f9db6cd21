"""Ramps the supply of every board of a rack from 3.15 V to 3.45 V at once, and prints each board's VCC per step.
Usage: python3 rack_ramp.py BOARDS_FILE (boardctl's: one "HOST:PORT [NAME] [timeout=MS]" a line)"""
import asyncio
import sys
from typing import Dict, Union

import boardlink
import boardlink.aio

STEPS: "tuple[boardlink.SupplySelection, ...]" = (0, 1, 2)  # 3.15 V, 3.30 V, 3.45 V


def vcc(readings: Union[boardlink.Readings, boardlink.BoardError]) -> str:
    return f"{readings.vcc_volts:.2f} V" if isinstance(readings, boardlink.Readings) else f"failed: {readings}"


async def ramp(boards_file: str) -> None:
    async with boardlink.aio.connect_many(boardlink.read_boards_file(boards_file)) as fleet:
        for selection in STEPS:
            await fleet.map(lambda board: board.select_supply(selection))
            results: Dict[str, Union[boardlink.Readings, boardlink.BoardError]] = await fleet.readings(deadline=2.0)
            print(" ".join(f"{name}={vcc(readings)}" for name, readings in results.items()))


asyncio.run(ramp(sys.argv[1]))

#!/usr/bin/env python3
"""Makes the README's plot: a boardctl monitor log of four boardsim boards,
with noise on the supply and a load step on one of them, drawn by
python3 -m boardlink.plot.

Usage: scripts/readme_plot.py [--build DIR | --boardsim PATH --boardctl PATH]
                              [-o PICTURE] [--log LOG.csv]
(default: the programs of build/ci, docs/monitor-plot.png, no log kept)

boardsim's control endpoint steps the load of module-C from 110 to 250 mA
after 40 of the 100 rounds, and its temperature climbs a degree every 10
rounds from then on. The readings' noise is seeded, so a run draws the same
shapes; the times are those of the run.
"""
from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path
from typing import List

from picture_run import control, draw, options_parser

NAMES = ["module-A", "module-B", "module-C", "module-D"]
STEPPED = 2  # module-C
ROUNDS = 100
STEP_ROUND = 40
PERIOD = "0.1"
NOISE_MILLIVOLTS = 10


def run(boardctl: str, *arguments: str) -> None:
    subprocess.run([boardctl, *arguments], check=True, timeout=60, stdout=subprocess.DEVNULL)


def make_log(boardsim: str, boardctl: str, folder: Path, log: Path) -> None:
    simulator = subprocess.Popen([boardsim, "--port", "0", "--boards", str(len(NAMES)), "--control", "0",
                                  "--seed", "7", "--load", "0:90", "1:100", "2:110", "3:120",
                                  "--temperature", "0:24", "1:25", "2:26", "3:27"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert simulator.stdout is not None
        ready, control_line = simulator.stdout.readline(), simulator.stdout.readline()
        boards: List[str] = ready.split()[2:]
        found = re.fullmatch(r"boardsim control: http://127\.0\.0\.1:(\d+)\n", control_line)
        if not ready.startswith("boardsim ready:") or len(boards) != len(NAMES) or not found:
            raise RuntimeError(f"boardsim did not start: {ready!r} {control_line!r}")
        control_port = int(found.group(1))
        boards_file = folder / "boards.txt"
        boards_file.write_text("".join(f"{board} {name}\n" for board, name in zip(boards, NAMES)))
        run(boardctl, "--boards-file", str(boards_file), "supply", "set", "330")
        run(boardctl, "--boards-file", str(boards_file), "noise", "--amplitude", str(NOISE_MILLIVOLTS))

        monitor = subprocess.Popen([boardctl, "--boards-file", str(boards_file), "monitor", "--csv", "--watch",
                                    PERIOD, "--deadline", "30", "--count", str(ROUNDS)], stdout=subprocess.PIPE, text=True)
        assert monitor.stdout is not None
        with open(log, "w") as out:
            out.write(monitor.stdout.readline())  # the header
            for row, line in enumerate(monitor.stdout):
                out.write(line)
                round_done, board = divmod(row + 1, len(NAMES))
                if board != 0 or round_done < STEP_ROUND:
                    continue
                if round_done == STEP_ROUND:
                    control(control_port, "PATCH", f"/boards/{STEPPED}", {"load": 250})
                if (round_done - STEP_ROUND) % 10 == 0:
                    control(control_port, "PATCH", f"/boards/{STEPPED}",
                            {"temperature": 26 + 1 + (round_done - STEP_ROUND) // 10})
        if monitor.wait(60) != 0:
            raise RuntimeError(f"boardctl monitor ended with status {monitor.returncode}")
    finally:
        simulator.terminate()
        simulator.wait(30)


def main() -> int:
    options = options_parser("Make the README's plot from a boardsim run.", "monitor-plot.png").parse_args()
    return draw(options, make_log,
                f"boardsim: four boards, ±{NOISE_MILLIVOLTS} mV of noise, a load step on module-C")


if __name__ == "__main__":
    sys.exit(main())

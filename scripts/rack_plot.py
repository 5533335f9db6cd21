#!/usr/bin/env python3
"""Makes the picture of a rack in docs/: boardctl monitor over 64 boardsim
boards, drawn by python3 -m boardlink.plot as one heat map per reading.

Usage: scripts/rack_plot.py [--build DIR | --boardsim PATH --boardctl PATH]
                            [-o PICTURE] [--log LOG.csv] [--rounds N]
(default: the programs of build/ci, docs/rack-plot.png, no log kept, 40 rounds)

Three slots misbehave: slot-09 heats up from 25 to 85 °C over the run, slot-33
answers every read 60 ms late (nine reads take longer than a round, so it is
late, then busy, in turn), and slot-50 falls silent a third of the way in,
with a limit of its own of 100 ms (boards file: timeout=100).
"""
from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

from picture_run import control, draw, options_parser

BOARDS = 64
HOT, LATE, DEAD = 9, 33, 50
PERIOD = "0.25"


def make_log(boardsim: str, boardctl: str, folder: Path, log: Path, rounds: int) -> None:
    simulator = subprocess.Popen([boardsim, "--port", "0", "--boards", str(BOARDS), "--control", "0", "--seed", "7",
                                  "--fault", f"{LATE}:delay=60"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert simulator.stdout is not None
        ready, control_line = simulator.stdout.readline(), simulator.stdout.readline()
        boards = ready.split()[2:]
        found = re.fullmatch(r"boardsim control: http://127\.0\.0\.1:(\d+)\n", control_line)
        if not ready.startswith("boardsim ready:") or len(boards) != BOARDS or not found:
            raise RuntimeError(f"boardsim did not start: {ready!r} {control_line!r}")
        control_port = int(found.group(1))
        boards_file = folder / "boards.txt"
        boards_file.write_text("".join(f"{board} slot-{slot:02d}{' timeout=100' if slot == DEAD else ''}\n"
                                       for slot, board in enumerate(boards)))
        subprocess.run([boardctl, "--boards-file", str(boards_file), "supply", "set", "330"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)

        monitor = subprocess.Popen([boardctl, "--boards-file", str(boards_file), "monitor", "--csv", "--watch",
                                    PERIOD, "--count", str(rounds)], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        assert monitor.stdout is not None
        with open(log, "w") as out:
            out.write(monitor.stdout.readline())  # the header
            for row, line in enumerate(monitor.stdout):
                out.write(line)
                round_done, board = divmod(row + 1, BOARDS)
                if board != 0:
                    continue
                celsius = 25 + 60 * round_done // rounds
                control(control_port, "PATCH", f"/boards/{HOT}", {"temperature": celsius})
                if round_done == rounds // 3:
                    control(control_port, "PUT", f"/boards/{DEAD}/faults", {"silent": True})
        # Status 1: some boards failed, as they were made to.
        if monitor.wait(60) not in (0, 1):
            raise RuntimeError(f"boardctl monitor ended with status {monitor.returncode}")
    finally:
        simulator.terminate()
        simulator.wait(30)


def main() -> int:
    parser = options_parser("Make the picture of a 64-board rack from a boardsim run.", "rack-plot.png")
    parser.add_argument("--rounds", type=int, default=40, help="rounds of 0.25 s (default 40)")
    options = parser.parse_args()
    return draw(options, lambda boardsim, boardctl, folder, log: make_log(boardsim, boardctl, folder, log,
                                                                          options.rounds),
                "boardsim: a rack of 64, slot-09 heating, slot-33 late, slot-50 silent from a third in")


if __name__ == "__main__":
    sys.exit(main())

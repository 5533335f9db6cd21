"""boardctl monitor --csv: a log that Python's csv module reads back whole."""
from __future__ import annotations

import csv
import subprocess
from datetime import datetime, timedelta
from pathlib import Path
from typing import TYPE_CHECKING

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

COLUMNS = ["time", "board", "name", "VCC", "VCCTX", "VCCRX", "VCC1", "Current_sens", "Current_sens_VCCTX",
           "Current_sens_VCCRX", "Current_sens_VCC1", "Temperature"]


def test_a_log_of_three_boards_reads_back_with_the_csv_module(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    boards = boardsim(3).addresses
    # Names that CSV must quote: one with a comma, one with double quotes.
    boards_file = tmp_path / "boards.txt"
    boards_file.write_text(f"{boards[0]} rack-7,slot-1\n{boards[1]} slot\"2\"\n{boards[2]}\n")
    names = ["rack-7,slot-1", 'slot"2"', ""]
    subprocess.run([BOARDCTL, "--board", boards[1], "supply", "set", "330"], check=True, timeout=30)

    log = tmp_path / "log.csv"
    with open(log, "w") as out:
        result = subprocess.run([BOARDCTL, "--boards-file", str(boards_file), "monitor", "--csv", "--watch", "0.05",
                                 "--count", "3"], stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")

    with open(log, newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == COLUMNS
    records = [dict(zip(COLUMNS, row)) for row in rows[1:]]
    assert all(len(row) == len(COLUMNS) for row in rows)
    assert [(record["board"], record["name"]) for record in records] == list(zip(boards, names)) * 3
    for record in records:
        on = record["board"] == boards[1]
        # Exact: the voltage registers hold 1/256 steps, which the log keeps whole.
        assert float(record["VCC"]) == (845 / 256 if on else 0.0), record
        assert record["Current_sens"] == ("100" if on else "0"), "currents are whole raw values"
        assert record["Temperature"] == "25"
    times = [datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ") for record in records]
    assert times[0] <= times[-1] < times[0] + timedelta(minutes=1)

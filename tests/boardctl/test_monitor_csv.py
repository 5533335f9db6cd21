"""boardctl monitor --csv: a log that Python's csv module reads back whole."""
from __future__ import annotations

import csv
import json
import subprocess
import time
from datetime import datetime, timedelta
from pathlib import Path
from typing import TYPE_CHECKING

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

COLUMNS = ["time", "board", "name", "VCC", "VCCTX", "VCCRX", "VCC1", "Current_sens", "Current_sens_VCCTX",
           "Current_sens_VCCRX", "Current_sens_VCC1", "Temperature", "error"]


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
                                 "--deadline", "30", "--count", "3"], stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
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
        assert record["error"] == ""
    times = [datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ") for record in records]
    assert times[0] <= times[-1] < times[0] + timedelta(minutes=1)


def test_rounds_keep_their_period_and_every_board_has_a_row_in_every_round(boardsim: BoardsimFactory,
                                                                          tmp_path: Path) -> None:
    """Eight boards: one answers each read 800 ms late (nine reads: 7.2 s), one is silent with a limit of 300 ms."""
    boards = boardsim(8, options=["--fault", "3:delay=800", "--fault", "6:silent"]).addresses
    late, silent = boards[3], boards[6]
    boards_file = tmp_path / "boards.txt"
    boards_file.write_text("".join(f"{board}{' timeout=300' if board == silent else ''}\n" for board in boards))
    period, rounds, margin = 1.5, 4, 1.0
    for output in ("--csv", "--json"):
        started = time.time()
        process = subprocess.Popen([BOARDCTL, "--boards-file", str(boards_file), "monitor", output, "--watch",
                                    str(period), "--count", str(rounds)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        assert process.stdout is not None
        arrivals = [(line, time.time()) for line in process.stdout]
        _, errors = process.communicate(timeout=60)
        assert process.returncode == 1, errors
        if output == "--csv":
            rows = list(csv.DictReader(line for line, _ in arrivals))
            assert list(rows[0]) == COLUMNS
            arrivals = arrivals[1:]
            failures = [row["error"] for row in rows]
            answered = [row["VCC"] != "" for row in rows]
            assert all((row["error"] == "") == all(row[name] != "" for name in COLUMNS[3:-1]) for row in rows)
        else:
            rows = [json.loads(line) for line, _ in arrivals]
            failures = [row["error"]["message"] if "error" in row else "" for row in rows]
            answered = ["volts" in row for row in rows]
            causes = [row["error"]["errno"] for row in rows if row["board"] == late]
            assert causes == ["ETIMEDOUT"] + ["EBUSY"] * (rounds - 1)
        assert [row["board"] for row in rows] == boards * rounds, "every board has a row in every round"
        for index, (row, (_, arrived)) in enumerate(zip(rows, arrivals)):
            board, round_index, failure = row["board"], index // len(boards), failures[index]
            if board == late:
                assert failure.startswith("late: " if round_index == 0 else "busy: "), failure
            elif board == silent:
                assert failure == "read VCC: timed out (no reply within 300 ms)"
            else:
                assert failure == "" and answered[index], row
                # The design's bound: a round answers by its start plus its deadline (the period).
                assert arrived < started + round_index * period + period + margin, (round_index, arrived - started)
        assert f"{late}: late: " in errors and f"{silent}: read VCC: timed out (no reply within 300 ms)" in errors
        assert errors.count(f"{silent}:") == 1, "a board's failure is said once, not once a round"

"""python3 -m boardlink.plot: a log of boardctl monitor --csv drawn as a picture."""
from __future__ import annotations

import math
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, List

import pytest

from boardlink import plot

HEADER = ",".join(plot.COLUMNS) + "\n"


def small_log(path: Path, rounds: int = 5) -> Path:
    """Two boards, one named, with a load step on the second half way."""
    lines = [HEADER]
    for second in range(rounds):
        load = 100 if second < rounds // 2 else 250
        lines.append(f"2026-12-23T20:51:{second:02d}.000Z,127.0.0.1:40001,slot-1,3.30078125,3.30078125,"
                     f"3.30078125,3.30078125,{load},{load},{load},{load},{25 + second},\n")
        lines.append(f"2026-12-23T20:51:{second:02d}.002Z,127.0.0.1:40002,,3.29,3.3,3.31,3.3,120,118,119,121,30,\n")
    path.write_text("".join(lines))
    return path


def draw(*arguments: str) -> "subprocess.CompletedProcess[str]":
    # The plot needs no library, so none of a sanitizer's runtime either.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run([sys.executable, "-m", "boardlink.plot", *arguments], capture_output=True, text=True,
                          timeout=120, cwd=Path(plot.__file__).parents[1], env=environment)


def picture(path: Path) -> Any:
    import matplotlib.image

    return matplotlib.image.imread(str(path))


@pytest.mark.parametrize("options", [[], ["--every-reading", "--title", "every reading"]])
def test_a_small_log_becomes_a_png_of_the_promised_size_with_something_drawn(tmp_path: Path,
                                                                             options: List[str]) -> None:
    output = tmp_path / "plot.png"
    result = draw(str(small_log(tmp_path / "log.csv")), "-o", str(output), *options)
    assert (result.returncode, result.stderr) == (0, "")
    pixels = picture(output)
    width, height = (int(inches * plot.DPI) for inches in plot.FIGURE_INCHES)
    assert pixels.shape[:2] == (height, width)
    colours = {tuple(pixel) for pixel in pixels.reshape(-1, pixels.shape[2])[::97]}
    assert len(colours) > 10, "the picture is nearly all one colour"

    # Without -o, the picture goes beside the log.
    assert draw(str(tmp_path / "log.csv")).returncode == 0
    assert picture(tmp_path / "log.png").shape == pixels.shape


def test_the_boards_and_their_readings_are_read_in_order(tmp_path: Path) -> None:
    boards = plot.read_log(small_log(tmp_path / "log.csv"))
    assert list(boards) == ["127.0.0.1:40001", "127.0.0.1:40002"]
    first = boards["127.0.0.1:40001"]
    assert first.label == "slot-1 (127.0.0.1:40001)"
    assert boards["127.0.0.1:40002"].label == "127.0.0.1:40002"
    assert first.values["Current_sens"] == [100, 100, 250, 250, 250]
    assert [time.second for time in first.times] == [0, 1, 2, 3, 4]
    assert first.times[0].tzinfo is not None, "the log's times are UTC"


@pytest.mark.parametrize("content, message", [
    ("", "is not a log of boardctl monitor --csv"),
    ("time,board,VCC\n", "is not a log of boardctl monitor --csv"),
    (HEADER, "holds no readings"),
    (HEADER + "2026-12-23T20:51:00.000Z,127.0.0.1:1,,3.3\n", "line 2: 4 fields, not 13"),
    (HEADER + "yesterday,127.0.0.1:1," + ",1" * 9 + ",\n", "line 2: time 'yesterday' is not like"),
    (HEADER + "2026-12-23T20:51:00.000Z,127.0.0.1:1,,3.3,x" + ",1" * 7 + ",\n", "line 2: VCCTX 'x' is not a number"),
])
def test_what_is_no_monitor_log_is_refused_by_name(tmp_path: Path, content: str, message: str) -> None:
    log = tmp_path / "log.csv"
    log.write_text(content)
    result = draw(str(log), "-o", str(tmp_path / "plot.png"))
    assert result.returncode == 1
    assert result.stderr.startswith("boardlink.plot: ") and message in result.stderr, result.stderr
    assert not (tmp_path / "plot.png").exists()


def test_a_failed_row_is_a_gap_and_a_log_without_the_error_column_still_reads(tmp_path: Path) -> None:
    log = small_log(tmp_path / "log.csv")
    text = log.read_text().splitlines(keepends=True)
    # The first board's third row failed: its readings empty, its error given.
    text[5] = "2026-12-23T20:51:02.000Z,127.0.0.1:40001,slot-1" + "," * 9 + ",read VCC: no reply within 3 s\n"
    log.write_text("".join(text))
    first = plot.read_log(log)["127.0.0.1:40001"]
    assert first.failed == [False, False, True, False, False]
    assert [math.isnan(value) for value in first.values["VCC"]] == first.failed
    assert draw(str(log), "-o", str(tmp_path / "plot.png")).returncode == 0

    old = tmp_path / "old.csv"
    old.write_text(",".join(plot.COLUMNS_WITHOUT_ERROR) + "\n"
                   + "2026-12-23T20:51:00.000Z,127.0.0.1:1,,3.3" + ",1" * 8 + "\n")
    assert plot.read_log(old)["127.0.0.1:1"].failed == [False]


def rack_log(path: Path, rounds: int = 12) -> Path:
    """64 boards, rack-00 to rack-63: rack-09 hot, rack-33 failing from round 4 on, rack-50 dead throughout."""
    lines = [HEADER]
    for round_index in range(rounds):
        for board in range(64):
            time = f"2026-12-23T20:{51 + round_index // 60:02d}:{round_index % 60:02d}.{board:03d}Z"
            where = f"127.0.0.1:{40001 + board},rack-{board:02d}"
            if board == 50 or (board == 33 and round_index >= 4):
                lines.append(f"{time},{where}" + "," * 9 + ",late: not all nine readings within the deadline\n")
                continue
            temperature = 90 if board == 9 else 25 + board % 4
            lines.append(f"{time},{where},3.3,3.3,3.3,3.3,100,100,100,100,{temperature},\n")
    path.write_text("".join(lines))
    return path


def test_a_rack_is_drawn_as_heat_maps_whose_rows_are_where_the_log_says(tmp_path: Path) -> None:
    import matplotlib

    boards = plot.read_log(rack_log(tmp_path / "rack.csv"))
    output = tmp_path / "rack.png"
    places = plot.draw(boards, output, "rack")
    assert list(places) == ["VCC", "Current_sens", "Temperature"]
    pixels = picture(output)
    scale = matplotlib.colormaps[plot.HEAT_COLOURS]
    failed = matplotlib.colors.to_rgb(plot.FAILED_COLOUR)

    def colour(reading: str, board: int, round_index: int) -> Any:
        place = places[reading]
        x = place.left + (round_index + 0.5) / place.rounds * place.width
        y = place.top + (board + 0.5) / place.boards * place.height
        return pixels[int(y), int(x), :3]

    for round_index in (0, 5, 11):
        assert colour("Temperature", 9, round_index) == pytest.approx(scale(1.0)[:3], abs=0.02), "the hot slot"
        assert colour("Temperature", 0, round_index) == pytest.approx(scale(0.0)[:3], abs=0.02)
        for reading in places:
            assert colour(reading, 50, round_index) == pytest.approx(failed, abs=0.02), "the dead slot"
    assert colour("VCC", 33, 3) != pytest.approx(failed, abs=0.1), "rack-33 still answered in round 3"
    for round_index in (4, 8, 11):
        assert colour("VCC", 33, round_index) == pytest.approx(failed, abs=0.02), "rack-33 failed from round 4"

    # --boards draws the boards named as lines, whatever their number.
    picked = draw(str(tmp_path / "rack.csv"), "-o", str(tmp_path / "picked.png"), "--boards", "rack-09", "rack-33")
    assert (picked.returncode, picked.stderr) == (0, "")
    width, height = (int(inches * plot.DPI) for inches in plot.FIGURE_INCHES)
    assert picture(tmp_path / "picked.png").shape[:2] == (height, width)
    unknown = draw(str(tmp_path / "rack.csv"), "--boards", "rack-99")
    assert unknown.returncode == 1 and "'rack-99' is neither a board nor a name" in unknown.stderr


def test_a_log_that_cannot_be_read_or_a_picture_that_cannot_be_written_fails(tmp_path: Path) -> None:
    missing = draw(str(tmp_path / "missing.csv"))
    assert (missing.returncode, missing.stderr.startswith("boardlink.plot: cannot read ")) == (1, True)
    unwritable = draw(str(small_log(tmp_path / "log.csv")), "-o", str(tmp_path / "no-such-folder" / "plot.png"))
    assert (unwritable.returncode, unwritable.stderr.startswith("boardlink.plot: cannot write ")) == (1, True)


SOURCE_DIR = Path(__file__).resolve().parents[2]
README_PICTURE = SOURCE_DIR / "docs" / "monitor-plot.png"


def test_the_script_of_the_readme_picture_still_makes_one_of_its_size(tmp_path: Path) -> None:
    output = tmp_path / "monitor-plot.png"
    log = tmp_path / "monitor.csv"
    result = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "readme_plot.py"),
                             "--boardsim", os.environ["BOARDLINK_BOARDSIM"], "--boardctl", os.environ["BOARDLINK_BOARDCTL"],
                             "-o", str(output), "--log", str(log)],
                            capture_output=True, text=True, timeout=120,
                            env={name: value for name, value in os.environ.items() if name != "LD_PRELOAD"})
    assert (result.returncode, result.stderr) == (0, "")
    assert picture(output).shape == picture(README_PICTURE).shape
    boards = plot.read_log(log)
    assert len(boards) == 4
    stepped = boards[list(boards)[2]].values["Current_sens"]
    assert stepped[0] == 110 and 245 <= stepped[-1] <= 255, "module-C's load steps from 110 to 250 mA"


def test_the_script_of_the_rack_picture_makes_heat_maps_of_64_boards(tmp_path: Path) -> None:
    output = tmp_path / "rack-plot.png"
    log = tmp_path / "rack.csv"
    result = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "rack_plot.py"),
                             "--boardsim", os.environ["BOARDLINK_BOARDSIM"], "--boardctl", os.environ["BOARDLINK_BOARDCTL"],
                             "-o", str(output), "--log", str(log), "--rounds", "9"],
                            capture_output=True, text=True, timeout=300,
                            env={name: value for name, value in os.environ.items() if name != "LD_PRELOAD"})
    assert (result.returncode, result.stderr) == (0, "")
    assert picture(output).shape == picture(SOURCE_DIR / "docs" / "rack-plot.png").shape
    boards = list(plot.read_log(log).values())
    assert len(boards) == 64 and all(len(board.times) == 9 for board in boards)
    assert all(boards[33].failed), "slot-33 is late in every round"
    assert boards[50].failed[-1] and not boards[50].failed[0], "slot-50 falls silent during the run"
    assert not any(boards[0].failed)


MODULE_RACK = """
boards = 3
[[board]]
boards = 0
module = { type = "sfp", serial = "S0" }
[[board]]
boards = 1
module = { type = "qsfp", serial = "Q1" }
[[board]]
boards = 2
module = { type = "sfp", serial = "S2" }
"""


def module_log(boardsim: Any, tmp_path: Path) -> Path:
    """A log that boardctl monitor --module --csv wrote of an SFP, a QSFP and a pulled module."""
    config = tmp_path / "boards.toml"
    config.write_text(MODULE_RACK)
    sim = boardsim(config=config)
    sim.control.set_module(2, present=False)
    arguments = [os.environ["BOARDLINK_BOARDCTL"]]
    for address in sim.addresses:
        arguments += ["--board", address]
    result = subprocess.run(arguments + ["monitor", "--module", "--csv", "--watch", "0.05", "--count", "3"],
                            capture_output=True, text=True, timeout=60)
    assert result.stdout.count("\n") == 1 + 3 * 3, result.stderr
    log = tmp_path / "module.csv"
    log.write_text(result.stdout)
    return log


def test_a_module_log_draws_the_modules_readings_beside_the_boards(boardsim: Any, tmp_path: Path) -> None:
    log = module_log(boardsim, tmp_path)
    boards = plot.read_log(log)
    sfp, qsfp, pulled = boards.values()
    assert sfp.values["module_temperature"][0] == pytest.approx(25, abs=0.2)
    assert math.isnan(sfp.values["module_bias_2"][0]), "an SFP has one lane"
    assert not math.isnan(qsfp.values["module_rx_power_4"][0])
    assert all(math.isnan(value) for value in pulled.values["module_supply"]) and pulled.failed == [False] * 3
    panels = [what for _, what, _ in plot._panels(boards, every_reading=False)]
    assert panels[3:] == ["module temperature", "module supply", "module bias", "module tx power", "module rx power"]

    output = tmp_path / "module.png"
    result = draw(str(log), "-o", str(output))
    assert (result.returncode, result.stderr) == (0, "")
    assert picture(output).shape[0] == int(plot.FIGURE_INCHES[1] * plot.DPI * len(panels) / len(plot.PANELS))

    # As heat maps (a rack above 10 boards), one per lane of each quantity.
    places = plot.draw(boards, tmp_path / "heat.png", "module", as_lines=False)
    assert {"module_temperature", "module_bias_1", "module_bias_4", "module_rx_power_4"} <= set(places)

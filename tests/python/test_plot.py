"""python3 -m boardlink.plot: a log of boardctl monitor --csv drawn as a picture."""
from __future__ import annotations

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
                     f"3.30078125,3.30078125,{load},{load},{load},{load},{25 + second}\n")
        lines.append(f"2026-12-23T20:51:{second:02d}.002Z,127.0.0.1:40002,,3.29,3.3,3.31,3.3,120,118,119,121,30\n")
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
    (HEADER + "2026-12-23T20:51:00.000Z,127.0.0.1:1,,3.3\n", "line 2: 4 fields, not 12"),
    (HEADER + "yesterday,127.0.0.1:1," + ",1" * 9 + "\n", "line 2: time 'yesterday' is not like"),
    (HEADER + "2026-12-23T20:51:00.000Z,127.0.0.1:1,,3.3,x" + ",1" * 7 + "\n", "line 2: VCCTX 'x' is not a number"),
])
def test_what_is_no_monitor_log_is_refused_by_name(tmp_path: Path, content: str, message: str) -> None:
    log = tmp_path / "log.csv"
    log.write_text(content)
    result = draw(str(log), "-o", str(tmp_path / "plot.png"))
    assert result.returncode == 1
    assert result.stderr.startswith("boardlink.plot: ") and message in result.stderr, result.stderr
    assert not (tmp_path / "plot.png").exists()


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

"""The Python package's monitors against the library's monitor map, which the
build copies into boardlink._facts."""
from __future__ import annotations

import dataclasses
from typing import List, Tuple

from boardlink import _board, _facts, plot


def monitors() -> List[Tuple[str, str, str]]:
    """(name, function, unit) of every monitor, in the map's order."""
    rows = [(name, function, unit) for name, function, unit, _, _ in _facts.MONITORS]
    assert len(rows) == 9
    return rows


def test_readings_take_each_monitor_from_its_function_in_its_unit() -> None:
    by_function = {function: unit for _, function, unit in monitors()}
    assert {function for _, function, _ in _board._MONITORS} == set(by_function)
    for field, function, _ in _board._MONITORS:
        assert field.endswith("_volts" if by_function[function] == "volts" else "_raw"), field
    assert [field for field, _, _ in _board._MONITORS] == [field.name for field in dataclasses.fields(_board.Readings)]


def test_the_plot_reads_boardctls_columns_in_the_maps_order_and_units() -> None:
    assert list(plot.READINGS) == [name for name, _, _ in monitors()]
    assert plot.COLUMNS == ("time", "board", "name", *plot.READINGS, "error")
    volts = tuple(name for name, _, unit in monitors() if unit == "volts")
    assert [panel for panel in plot.PANELS if panel[2] == "V"] == [(volts, "supply voltages", "V")]
    assert sum((panel[0] for panel in plot.PANELS), ()) == plot.READINGS

"""The shipped alert rules (examples/prometheus) and Grafana dashboard
(examples/grafana) on a real Prometheus scraping boardctl metrics over
boardsim: every query of the dashboard gives data and nothing fires on a
healthy rack; a board that falls silent and a module pushed over its
temperature alarm fire theirs. The rules' `for:` times are cut to seconds
here (promtool's unit tests, tests/examples/prometheus, check them as
shipped).
"""
from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Set, Tuple

from conftest import BOARDCTL, Programs
from test_metrics_prometheus import get, prometheus, query, start_metrics, start_prometheus, wait_for

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

__all__ = ["prometheus"]  # the fixture, used by name

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "prometheus"
DASHBOARD = Path(__file__).resolve().parents[2] / "examples" / "grafana" / "boardlink-dashboard.json"
# Boards 0 and 1 with an SFP and a QSFP module, 2 without one, 3 and 4 with
# an SFP: 3 gets hot, 4 falls silent.
RACK = ('boards = 5\n[[board]]\nboards = 0\nmodule = "sfp"\n[[board]]\nboards = 1\nmodule = "qsfp"\n'
        '[[board]]\nboards = 3\nmodule = "sfp"\n[[board]]\nboards = 4\nmodule = "sfp"\n')


def rules_with_short_for(tmp_path: Path) -> List[Path]:
    alerts = tmp_path / "alert-rules.yml"
    alerts.write_text(re.sub(r"^(\s+for:) \d+m$", r"\1 2s", (EXAMPLES / "alert-rules.yml").read_text(), flags=re.M))
    return [EXAMPLES / "recording-rules.yml", alerts]


def alerts(port: int) -> Set[Tuple[str, str, str]]:
    """(alert name, board, state) of every pending or firing alert."""
    return {(sample["metric"]["alertname"], sample["metric"].get("board", ""), sample["metric"]["alertstate"])
            for sample in query(port, "ALERTS")}


def test_the_alert_rules_fire_on_a_silent_board_and_a_hot_module_and_not_before(
        boardsim: BoardsimFactory, programs: Programs, prometheus: str, tmp_path: Path) -> None:
    config = tmp_path / "rack.toml"
    config.write_text(RACK)
    sim = boardsim(config=config)
    boards = sim.addresses
    for board in boards:
        subprocess.run([BOARDCTL, "--board", board, "supply", "set", "330"], check=True, timeout=30)
    _, metrics_port = start_metrics(programs, boards, "--scrape-timeout", "0.5")
    port = start_prometheus(programs, prometheus, tmp_path, metrics_port, rules_with_short_for(tmp_path))

    def evaluated_a_while() -> bool:
        try:
            found = query(port, "count_over_time(instance:boardlink_read_success:ratio[1m])")
        except OSError:  # not listening yet
            return False
        return len(found) == 1 and int(found[0]["value"][1]) >= 6

    wait_for("the rules have been evaluated six times", evaluated_a_while)
    assert query(port, "min_over_time(instance:boardlink_read_success:ratio[1m])")[0]["value"][1] == "1"
    assert alerts(port) == set(), "the healthy rack raises alerts"
    headroom = {sample["metric"]["board"]: float(sample["value"][1])
                for sample in query(port, "board:boardlink_module_temperature_headroom:celsius")}
    assert sorted(headroom) == sorted([boards[0], boards[1], boards[3], boards[4]])
    every_dashboard_query_gives_data(port, boards)

    sim.control.set_faults(4, silent=True)
    sim.control.set_module(3, temperature=85)
    expected = {("BoardNotAnswering", boards[4]), ("ModuleAlarm", boards[3]),
                ("ModuleWarning", boards[3]), ("ModuleTemperatureNearThreshold", boards[3])}

    def all_firing() -> Set[Tuple[str, str, str]]:
        found = alerts(port)
        return found if {(name, board) for name, board, state in found if state == "firing"} == expected else set()

    wait_for("the silent board's and the hot module's alerts fire", all_firing)
    firing = query(port, 'ALERTS{alertname="ModuleAlarm"}')
    assert [(alert["metric"]["quantity"], alert["metric"]["level"]) for alert in firing] == [("temperature", "high")]
    summaries = annotations(port)
    assert summaries["BoardNotAnswering"] == f"Board {boards[4]} has not answered for 1 minute"
    assert summaries["ModuleTemperatureNearThreshold"].startswith(f"The module of board {boards[3]} is at 8")


def annotations(port: int) -> Dict[str, str]:
    """The summary of each firing alert, by name, from Prometheus's alerts page."""
    status, body = get(port, "/api/v1/alerts")
    assert status == 200
    found: List[Dict[str, Any]] = json.loads(body)["data"]["alerts"]
    return {alert["labels"]["alertname"]: alert["annotations"]["summary"] for alert in found}


def every_dashboard_query_gives_data(port: int, boards: List[str]) -> None:
    dashboard = json.loads(DASHBOARD.read_text())
    (board_variable,) = [v for v in dashboard["templating"]["list"] if v["name"] == "board"]
    metric = re.fullmatch(r"label_values\((\w+), board\)", board_variable["query"]["query"])
    assert metric, board_variable
    status, body = get(port, f"/api/v1/label/board/values?match[]={metric.group(1)}")
    assert status == 200 and sorted(json.loads(body)["data"]) == sorted(boards)

    expressions = [target["expr"] for panel in dashboard["panels"] for target in panel.get("targets", [])]
    assert len(expressions) > 20
    for expression in expressions:
        assert set(re.findall(r"\$\w+", expression)) == {"$board"}, expression
        # "All" boards, as Grafana sends the variable's allValue.
        assert query(port, expression.replace("$board", board_variable["allValue"])), f"no data: {expression}"

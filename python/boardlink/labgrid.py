"""labgrid resources and drivers for boardlink's boards (labgrid 0.4, Debian's python3-labgrid).

labgrid 0.4 finds them through the ``imports`` list of an environment file,
which imports this module and so registers its classes::

    imports:
      - boardlink.labgrid
    targets:
      main:
        resources:
          BoardlinkBoard:
            host: 127.0.0.1
            port: 20001
        drivers:
          BoardlinkDriver: {}
          BoardlinkPowerDriver:
            volts: 3.3
          BoardlinkModuleDriver: {}

Then ``target.get_driver("PowerProtocol").on()`` switches the module's
supply on, and ``target.get_driver("BoardlinkModuleDriver").identify()``
reads the module. See docs/labgrid.md.
"""
from __future__ import annotations

import time
from typing import Any, Optional

import attr
from labgrid.driver import Driver  # type: ignore[import]
from labgrid.factory import target_factory  # type: ignore[import]
from labgrid.protocol import PowerProtocol, ResetProtocol  # type: ignore[import]
from labgrid.resource import Resource  # type: ignore[import]
from labgrid.step import step  # type: ignore[import]

from ._board import Board, Readings, _connect
from ._module import Module, ModuleDiagnostics

__all__ = ["BoardlinkBoard", "BoardlinkDriver", "BoardlinkModuleDriver", "BoardlinkPowerDriver"]


def _optional_float(value: Any) -> Optional[float]:
    return None if value is None else float(value)


def _optional_int(value: Any) -> Optional[int]:
    return None if value is None else int(value)


@target_factory.reg_resource
@attr.s(eq=False)
class BoardlinkBoard(Resource):  # type: ignore[misc]
    """A board on the network: host (dotted quad or name) and port, and the link's own options.

    connect_timeout and reply_timeout are in seconds (None: the process's);
    link picks the library's link number (None: the lowest free one).
    """

    host: str = attr.ib(validator=attr.validators.instance_of(str))
    port: int = attr.ib(converter=int)
    connect_timeout: Optional[float] = attr.ib(default=None, converter=_optional_float)
    reply_timeout: Optional[float] = attr.ib(default=None, converter=_optional_float)
    link: Optional[int] = attr.ib(default=None, converter=_optional_int)


@target_factory.reg_driver
@attr.s(eq=False)
class BoardlinkDriver(Driver):  # type: ignore[misc]
    """The link to a BoardlinkBoard: connected while the driver is active, closed when it is deactivated."""

    bindings = {"resource": "BoardlinkBoard"}

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._board: Optional[Board] = None

    def on_activate(self) -> None:
        resource = self.resource
        self._board = _connect(resource.host, resource.port, resource.link, resource.connect_timeout,
                               resource.reply_timeout, f"labgrid target {self.target.name}")

    def on_deactivate(self) -> None:
        if self._board is not None:
            self._board.close()
            self._board = None

    @property
    def board(self) -> Board:
        """The connected boardlink.Board, for anything the other drivers do not offer."""
        if self._board is None:
            raise RuntimeError(f"{self} is not active")
        return self._board


@target_factory.reg_driver
@attr.s(eq=False)
class BoardlinkPowerDriver(Driver, PowerProtocol, ResetProtocol):  # type: ignore[misc]
    """labgrid's power protocol through the module's supply: on sets it to volts, off to 0 V,
    cycle is off, a pause of delay seconds, then on; reset is a cycle."""

    bindings = {"link": "BoardlinkDriver"}
    volts: float = attr.ib(default=3.3, converter=float)
    delay: float = attr.ib(default=1.0, converter=float)
    bank: int = attr.ib(default=0, converter=int)

    @Driver.check_active  # type: ignore[misc]
    @step()  # type: ignore[misc]
    def on(self) -> None:
        self.link.board.set_supply_volts(self.volts, bank=self.bank)

    @Driver.check_active  # type: ignore[misc]
    @step()  # type: ignore[misc]
    def off(self) -> None:
        self.link.board.set_supply(0, bank=self.bank)

    @Driver.check_active  # type: ignore[misc]
    @step()  # type: ignore[misc]
    def cycle(self) -> None:
        self.off()
        time.sleep(self.delay)
        self.on()

    @Driver.check_active  # type: ignore[misc]
    def reset(self) -> None:
        self.cycle()

    @Driver.check_active  # type: ignore[misc]
    def readings(self) -> Readings:
        """The board's monitors: the supply's voltage and current as the module draws it."""
        readings: Readings = self.link.board.readings(self.bank)
        return readings


@target_factory.reg_driver
@attr.s(eq=False)
class BoardlinkModuleDriver(Driver):  # type: ignore[misc]
    """The plug-in module's identification and diagnostics, read over the board's I2C bus."""

    bindings = {"link": "BoardlinkDriver"}

    @Driver.check_active  # type: ignore[misc]
    @step()  # type: ignore[misc]
    def identify(self) -> Module:
        """Who made the module and what it is (boardlink.Module); ModuleError when it cannot be read."""
        module: Module = self.link.board.module()
        return module

    @Driver.check_active  # type: ignore[misc]
    @step()  # type: ignore[misc]
    def diagnostics(self) -> ModuleDiagnostics:
        """The module's diagnostics with thresholds and flags (boardlink.ModuleDiagnostics)."""
        diagnostics: ModuleDiagnostics = self.link.board.module_diagnostics()
        return diagnostics

"""Drive network-attached test boards from Python, over the boardlink shared library.

    import boardlink
    with boardlink.connect("127.0.0.1", 5000) as board:
        board.select_supply(1)
        print(board.readings().vcc_volts)
    with boardlink.connect_many(["127.0.0.1:5000-5001"]) as fleet:
        print(fleet.readings())  # {"127.0.0.1:5000": Readings(...), ...}
    with boardlink.connect_many(boardlink.read_boards_file("rack7.txt")) as fleet:
        print(fleet.readings())  # {"slot-1": Readings(...), ...}: by NAME where the file gives one
        print(fleet.map(lambda board: board.module().serial_number))

The library is found through the BOARDLINK_LIBRARY environment variable, then
beside this package, then on the system's library path. configure() sets its
time limits and trace before it is loaded; every call is logged at DEBUG,
and changes of state (a connect, a board that stops or starts answering) at
INFO, through logging.getLogger("boardlink").
"""
from ._board import MAX_LINKS, Board, Readings, SupplySelection, api_revision, connect, library_path
from ._boards_file import BoardEntry, BoardsFileError, parse_boards_file, read_boards_file
from ._errors import BoardError, LibraryError
from ._module import Flags, Module, ModuleDiagnostics, ModuleError, ModuleReading, Quantity
from ._native import configure
from ._fleet import Fleet, connect_many

__all__ = [
    "MAX_LINKS",
    "Board",
    "BoardEntry",
    "BoardError",
    "BoardsFileError",
    "Flags",
    "Fleet",
    "LibraryError",
    "Module",
    "ModuleDiagnostics",
    "ModuleError",
    "ModuleReading",
    "Quantity",
    "Readings",
    "SupplySelection",
    "api_revision",
    "configure",
    "connect",
    "connect_many",
    "library_path",
    "parse_boards_file",
    "read_boards_file",
]
__version__ = "1.0.0"

# Shown as boardlink.BoardError and so on in tracebacks and reprs.
for _public in (Board, BoardEntry, BoardError, BoardsFileError, Fleet, LibraryError, Module, ModuleDiagnostics,
                ModuleError, ModuleReading, Readings):
    _public.__module__ = __name__
del _public

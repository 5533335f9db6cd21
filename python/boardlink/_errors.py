"""The errors that the binding raises."""
from __future__ import annotations

import errno
import os
from typing import Any

from ._facts import FAILURE_CAUSES

# The words of the library's table of failure causes
# (src/shared/failure_causes.h, copied by the build), as boardctl and the
# trace say them, by this platform's errno values.
_CAUSES = {getattr(errno, posix): words for _, posix, _, words in FAILURE_CAUSES}


def describe(error: int) -> str:
    """A short text for an errno value that the library left."""
    if error == 0:
        return "failed without a cause"
    return _CAUSES.get(error, os.strerror(error))


class BoardError(OSError):
    """A board operation failed.

    ``errno`` holds the library's cause (``errno.ETIMEDOUT``, ``errno.ECONNRESET``,
    ...), ``operation`` names what failed and on which board, and ``str()``
    reads like "read register 39 on 127.0.0.1:5000: timed out (no reply within 3 s)".
    """

    operation: str

    def __init__(self, error: int, operation: str, cause: str | None = None) -> None:
        super().__init__(error, cause if cause is not None else describe(error))
        self.operation = operation

    def __str__(self) -> str:
        return f"{self.operation}: {self.strerror}"

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.errno, self.operation, self.strerror))


class LibraryError(OSError):
    """The boardlink shared library could not be found, or is not the one this binding needs."""

"""The pages for other languages name every function that the library
exports, so that a function added to the header is not left out of them:
docs/labview.md's node settings, docs/dotnet.md's Board table (and
bindings/dotnet/Native.cs, which the .NET tests check against the header)."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXPORTS = re.findall(r"BOARDLINK_API\s+\w+\s+\*?(\w+)\(", (ROOT / "include" / "boardlink.h").read_text())


def test_the_header_has_the_thirty_exports() -> None:
    assert len(EXPORTS) == 30 and len(set(EXPORTS)) == 30


@pytest.mark.parametrize("page", ["docs/labview.md", "docs/dotnet.md"])
def test_the_page_names_every_function(page: str) -> None:
    text = (ROOT / page).read_text()
    # GetCurrent_sens_VCC1 may be written `..._VCC1` beside GetCurrent_sens.
    named = set(re.findall(r"`(\w+)`", text)) | {"GetCurrent_sens" + suffix
                                                 for suffix in re.findall(r"`\.\.\.(_\w+)`", text)}
    assert [name for name in EXPORTS if name not in named] == []

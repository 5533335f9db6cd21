"""Every link between the project's pages leads to a file that is there, so that moving a page breaks no link."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def test_every_link_between_pages_leads_to_a_file() -> None:
    pages = subprocess.run(["git", "ls-files", "*.md"], cwd=SOURCE_DIR, capture_output=True, text=True,
                           check=True).stdout.split()
    assert "README.md" in pages
    broken = []
    for page in pages:
        for target in LINK.findall((SOURCE_DIR / page).read_text()):
            path = target.split("#")[0]
            if path and not re.match(r"^[a-z]+:", path) and not (SOURCE_DIR / page).parent.joinpath(path).exists():
                broken.append(f"{page}: {target}")
    assert broken == []

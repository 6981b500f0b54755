# The desktop entry and the icon in resources/: a terminal program, its icon in the sizes the
# desktop entry's icon name is installed under.
import configparser
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

RESOURCES = Path(__file__).resolve().parents[2] / "resources"


def test_desktop_entry():
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(RESOURCES / "zyvrel.desktop", encoding="utf-8")
    d = entry["Desktop Entry"]
    assert d["Type"] == "Application"
    assert d["Name"] == "Zyvrel"
    assert d["Exec"].split()[0] == "zyvrel"
    assert d["Icon"] == "zyvrel"
    assert d["Terminal"] == "true"  # a console program: started in a terminal of its own
    assert d["Categories"].endswith(";")


def test_desktop_entry_is_valid():
    # The validator of the system the package is for: a version it does not know is an error.
    tool = shutil.which("desktop-file-validate")
    if not tool:
        pytest.skip("desktop-file-validate is missing (scripts/install-deps.sh installs it)")
    run = subprocess.run([tool, str(RESOURCES / "zyvrel.desktop")], capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 0 and "error" not in run.stdout + run.stderr, run


def test_icon_svg():
    root = ET.parse(RESOURCES / "zyvrel.svg").getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert root.get("viewBox") == "0 0 48 48"


@pytest.mark.parametrize("size", [16, 32, 48])
def test_icon_png(size):
    data = (RESOURCES / f"zyvrel-{size}.png").read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert struct.unpack(">II", data[16:24]) == (size, size)

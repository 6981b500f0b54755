# The README's Install section against the packaging it describes: the package's hand-named
# dependencies are named there, and its `cmake --install` recipe installs a release build.
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def install_section():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return text.split("\n## Install\n", 1)[1].split("\n## ", 1)[0]


def test_the_hand_named_dependencies_are_named():
    cmake = (ROOT / "packaging" / "packaging.cmake").read_text(encoding="utf-8")
    depends = re.search(r'CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)"', cmake).group(1)
    packages = [d.split()[0] for d in depends.split(",")]
    assert packages
    section = install_section()
    for package in packages:
        assert f"`{package}`" in section, package
    assert "by hand" in section


def test_cmake_install_installs_a_release_build():
    blocks = re.findall(r"^```\n(.*?)^```\n", install_section(), re.S | re.M)
    recipes = [b for b in blocks if "cmake --install" in b]
    assert recipes
    for block in recipes:
        for folder in re.findall(r"cmake --install (\S+)", block):
            configure = re.search(r"cmake -S \. -B " + re.escape(folder) + r"\b(.*?)(?:\n(?!\s)|$)",
                                  block.replace("\\\n", " "), re.S)
            assert configure, f"{folder} is not configured in the recipe"
            for setting in ["-DZYVREL_TEST_SIGNING=OFF", "-DZYVREL_TEST_UPLOAD=OFF"]:
                assert setting in configure.group(1), (folder, setting)

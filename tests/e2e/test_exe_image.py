"""What the built exe is: PE32+ x86-64, GUI, static (system DLLs only), with
the icon group, manifest and version information."""
import os
import re
from pathlib import Path

import pytest

from pe import RT_MANIFEST, Image, imports

BUILD = Path(os.environ.get("VELMORIN_BUILD", Path(__file__).resolve().parents[2] / "build"))
EXES = [BUILD / "VelmorinBuilder-Setup.exe", BUILD / "testbuild" / "VelmorinBuilder-Setup.exe"]
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "shell32.dll", "winhttp.dll",
               "bcrypt.dll", "advapi32.dll", "msvcrt.dll", "ole32.dll", "ucrtbase.dll"}


@pytest.mark.parametrize("exe", EXES, ids=["product", "testbuild"])
def test_imports_system_dlls_only(exe):
    dlls, _ = imports(exe)
    assert dlls, "objdump listed no imports"
    strange = [d for d in dlls if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
    assert strange == [], f"{exe.name} needs DLLs that Windows does not have: {strange}"


# The loader takes Windows' known DLLs (and comctl32, which the manifest
# names) from the system wherever the exe lies. Any other DLL it resolves for
# the exe's imports is looked for in the exe's own folder first (Downloads,
# often), before the setup can say otherwise: WinHTTP and CNG are
# delay-loaded from the system folder instead.
FROM_THE_SYSTEM = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "shell32.dll", "advapi32.dll",
                   "msvcrt.dll", "ole32.dll"}


@pytest.mark.parametrize("exe", EXES, ids=["product", "testbuild"])
def test_imports_only_dlls_the_loader_takes_from_the_system(exe):
    dlls, _ = imports(exe)
    assert [d for d in dlls if d.lower() not in FROM_THE_SYSTEM] == []


@pytest.mark.parametrize("exe", EXES, ids=["product", "testbuild"])
def test_pe32_plus_gui_x64(exe):
    img = Image(exe)
    assert img.magic == 0x20B
    assert img.machine == 0x8664
    assert img.subsystem == 2  # Windows GUI


def test_icon_group_has_every_size():
    sizes = Image(EXES[0]).icon_group(1)
    assert sorted((w, h) for w, h, _ in sizes) == [(s, s) for s in (16, 24, 32, 48, 64, 128, 256)]
    assert all(bits == 32 for _, _, bits in sizes)


def test_manifest():
    manifest = Image(EXES[0]).resources(RT_MANIFEST)[1].decode("utf-8")
    assert re.search(r'<assemblyIdentity[^>]*name="Velmorin\.BuilderSetup"[^>]*version="1\.0\.0\.0"', manifest) \
        or re.search(r'<assemblyIdentity[^>]*version="1\.0\.0\.0"[^>]*name="Velmorin\.BuilderSetup"', manifest)
    assert re.search(r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"', manifest)
    assert re.search(r"<dpiAware[^>]*>true</dpiAware>", manifest)
    assert 'level="asInvoker"' in manifest


def test_version_information():
    assert Image(EXES[0]).version_strings() == {
        "CompanyName": "Velmorin",
        "FileDescription": "Velmorin Builder setup",
        "FileVersion": "1.0.0",
        "OriginalFilename": "VelmorinBuilder-Setup.exe",
        "ProductName": "Velmorin Builder",
    }

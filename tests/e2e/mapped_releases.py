"""Releases made as a publisher makes them: the archives packed by
`velmorin-release pack` from staged files and the list written by
`velmorin-release make`, so that every part carries a piece map. An update of
such a release in which a few files changed shares most pieces with the
archives an earlier install kept, which is what the setup then takes from
them. Shared by the fault storms and the benchmarks.

    old = make_release(server, folder, "1.0", [Spec(...), ...])
    publish(server, old)
    home.downloads / f"{old.parts[0].sha256}.zip.map"   # the map as a setup keeps it
"""
import hashlib
import os
import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from harness import REQUIRED
from releases import LIST_NAME, Part

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
RUN = "VelmorinBuilder/VelmorinBuilder.exe"
# Every name the setup gives its own files in downloads.
OWN_NAME = re.compile(r"[0-9a-f]{64}\.zip(\.part|\.resume|\.resume\.tmp|\.map|\.map\.tmp)?")


@dataclass
class Spec:
    """One part to pack: files {path inside the archive: bytes}, all under
    the top folders that pack is given; or, with data, an archive made by
    another tool, which make maps all the same."""
    name: str
    files: dict
    dir: str = "."
    rename_from: str = "-"
    rename_to: str = "-"
    data: bytes = b""


@dataclass
class Made:
    tag: str
    parts: list                                # Part, with its url
    maps: dict = field(default_factory=dict)   # part sha256 -> its map's bytes
    text: str = ""                             # the list make wrote

    def map_path(self, server, part):
        return server.link_path(self.tag, part.name + ".map")


def tool(*args, cwd=None):
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def stage(folder, files):
    for name, data in files.items():
        path = Path(folder) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def make_release(server, folder, tag, specs, run=RUN, origin=None, unmapped=()):
    """Packs each spec and makes the release's list and maps with the tool,
    addressed where publish() puts them (on origin instead of the server's:
    a relay in front of it). folder must be new to this release. unmapped:
    Parts that the list names after the first part without a map, as a
    publisher adds by hand the parts that make refuses (two parts unpacked
    into one folder, which setups install all the same)."""
    folder = Path(folder)
    out = folder / "release"
    out.mkdir(parents=True)
    base = (origin or server.origin) + server.link_path(tag, "x")[:-2]
    args = ["make", "--tag", tag, "--run", run, "--base", base, "--out", out / LIST_NAME]
    for i, spec in enumerate(specs):
        if spec.data:
            (out / spec.name).write_bytes(spec.data)
        else:
            staged = folder / f"stage{i}"
            stage(staged, spec.files)
            tops = sorted({name.split("/", 1)[0] for name in spec.files})
            tool("pack", out / spec.name, *tops, cwd=staged)
        args += ["--part", out / spec.name, spec.dir, spec.rename_from, spec.rename_to]
    tool(*args)
    made = Made(tag, [], {}, (out / LIST_NAME).read_text())
    for spec in specs:
        data = (out / spec.name).read_bytes()
        part = Part(spec.name, data, spec.dir, spec.rename_from, spec.rename_to, f"{base}/{spec.name}")
        made.parts.append(part)
        made.maps[part.sha256] = (out / f"{spec.name}.map").read_bytes()
    if unmapped:
        extra = [Part(p.name, p.data, p.dir, p.rename_from, p.rename_to, f"{base}/{p.name}") for p in unmapped]
        lines = made.text.splitlines(keepends=True)
        # After the first part's line and its map line.
        at = next(i for i, line in enumerate(lines) if line.startswith("part ")) + 2
        assert lines[at - 1].startswith("map "), lines
        made.text = "".join(lines[:at] + [p.line() + "\n" for p in extra] + lines[at:])
        made.parts[1:1] = extra
    return made


def publish(server, made, also_nightly=True):
    """The archives, their maps and the list at the release's addresses (the
    list under "nightly" too, which a run without --tag asks for)."""
    files = {}
    for p in made.parts:
        files[p.name] = p.data
        if p.sha256 in made.maps:
            files[p.name + ".map"] = made.maps[p.sha256]
    files[LIST_NAME] = made.text.encode()
    server.put_release(made.tag, files)
    if also_nightly and made.tag != "nightly":
        server.put_release("nightly", {LIST_NAME: made.text.encode()})


def builder_files(recorder, tag, top, libs):
    """The Builder's files under top: the recorder as VelmorinBuilder.exe,
    the required files (VelmorinBuilder.dll names the tag) and libs
    {name: bytes} under lib/."""
    files = {f"{top}/VelmorinBuilder.exe": recorder}
    for req in REQUIRED:
        files[f"{top}/{req}"] = (f"{req} of {tag}\n" if req == "VelmorinBuilder.dll" else f"{req}\n").encode()
    files.update({f"{top}/lib/{name}": data for name, data in libs.items()})
    return files


def noise_files(rng, count, low, high, prefix="f"):
    """count files of rng's bytes (nothing compresses them), low..high bytes each."""
    return {f"{prefix}{i:03d}.bin": rng.randbytes(rng.randint(low, high)) for i in range(count)}


def changed(rng, files, count):
    """files with count of them given new bytes of the same size."""
    out = dict(files)
    for name in rng.sample(sorted(files), count):
        out[name] = rng.randbytes(len(files[name]))
    return out


def held_bytes(maps_kept, new_map):
    """Bytes of the archive new_map describes whose pieces (by checksum) the
    kept maps hold: what a setup that keeps those archives need not fetch."""
    held = {line.split()[3] for m in maps_kept for line in m.decode().splitlines() if line.startswith("piece ")}
    return sum(int(line.split()[2]) for line in new_map.decode().splitlines()
               if line.startswith("piece ") and line.split()[3] in held)


def sha256(data):
    return hashlib.sha256(data).hexdigest()

"""A small reader of PE32+ images: the import DLL names come from objdump, the
resources (icons, manifest, version information) are read here directly."""
import struct
import subprocess

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def imports(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(path)], check=True,
                         capture_output=True, text=True).stdout
    dlls = [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]
    return dlls, out


class Image:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        assert d[pe:pe + 4] == b"PE\0\0"
        self.machine, nsec = struct.unpack_from("<HH", d, pe + 4)
        opt_size = struct.unpack_from("<H", d, pe + 20)[0]
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        rsrc_rva = struct.unpack_from("<I", d, opt + 112 + 2 * 8)[0]
        self.sections = []
        for i in range(nsec):
            s = opt + opt_size + 40 * i
            vsize, va, rsize, raw = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((va, max(vsize, rsize), raw))
        self.rsrc = self.offset(rsrc_rva)

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(hex(rva))

    def _dir(self, off):
        named, ids = struct.unpack_from("<HH", self.data, off + 12)
        for i in range(named + ids):
            name, value = struct.unpack_from("<II", self.data, off + 16 + 8 * i)
            yield name, value

    def resources(self, rtype):
        """{id: bytes} of every resource of that type (first language)."""
        out = {}
        for tid, tval in self._dir(self.rsrc):
            if tid != rtype:
                continue
            for rid, rval in self._dir(self.rsrc + (tval & 0x7FFFFFFF)):
                for _lang, lval in self._dir(self.rsrc + (rval & 0x7FFFFFFF)):
                    rva, size = struct.unpack_from("<II", self.data, self.rsrc + lval)
                    out[rid] = self.data[self.offset(rva):self.offset(rva) + size]
                    break
        return out

    def icon_group(self, gid):
        """[(width, height, bit count)] of the icon group, 256 for a stored 0."""
        g = self.resources(RT_GROUP_ICON)[gid]
        _res, _type, count = struct.unpack_from("<HHH", g, 0)
        icons = self.resources(RT_ICON)
        out = []
        for i in range(count):
            w, h, _c, _r, _p, bits, size, iid = struct.unpack_from("<BBBBHHIH", g, 6 + 14 * i)
            assert len(icons[iid]) == size
            out.append((w or 256, h or 256, bits))
        return out

    def version_strings(self):
        blob = self.resources(RT_VERSION)[1]
        text = blob.decode("utf-16-le", errors="replace")
        found = {}
        for key in ("CompanyName", "FileDescription", "FileVersion", "OriginalFilename", "ProductName"):
            at = text.find(key + "\0")
            assert at >= 0, key
            rest = text[at + len(key) + 1:].lstrip("\0")
            found[key] = rest.split("\0", 1)[0]
        return found

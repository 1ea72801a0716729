#!/usr/bin/env python3
"""Check and unpack an Ombrel mailbox release archive in one streaming pass.

Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]
       (--min-version V and --installed-version V may appear anywhere)

The archive is treated as hostile. Every entry header is judged before any of
its data is written: only plain files and directories under one versioned
top-level directory, with names that are safe on macOS, Linux and Windows
alike, within fixed caps on count and size. The release version in the
top-level name is checked against the minimum and the installed version on the
very first entry, so an older release never writes anything. Nothing is ever
followed through or created as a link, and nothing is written outside the
destination.

On success one JSON line goes to standard output and the status is 0. A refusal
or failure prints "ERROR: <reason>" to standard error with status 1; command
line misuse exits with status 2. The script never deletes anything: after a
failure the caller discards the destination.

Only the Python standard library is used.
"""

import os
import re
import stat
import struct
import sys
import zlib

# tarfile pulls in shutil, which loads the bz2 and lzma codecs only to note
# that they exist. This script reads gzip alone, so their import is skipped
# while tarfile loads (and allowed again afterwards).
_SKIPPED = [name for name in ("bz2", "lzma") if name not in sys.modules]
for _name in _SKIPPED:
    sys.modules[_name] = None
try:
    import tarfile
except ImportError:  # an interpreter that needs them after all
    tarfile = None
finally:
    for _name in _SKIPPED:
        if sys.modules.get(_name, 0) is None:
            del sys.modules[_name]
if tarfile is None:
    import tarfile
# json (release.json and the result line) and unicodedata (non-ASCII names)
# are imported where they are first needed.

MAX_TAR_BYTES = 20 * 1024 * 1024
MAX_MEMBERS = 2000
MAX_MEMBER_BYTES = 8 * 1024 * 1024
MAX_TOTAL_BYTES = 64 * 1024 * 1024
MAX_WIN_FULL_PATH_LEN = 240

TOP_DIR_RE = re.compile(
    r"\Aombrelvmmanager-mailbox-v([0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6})\Z")
SEMVER_RE = re.compile(r"\A([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\Z")

_IS_WINDOWS = sys.platform == "win32"

# "PROGRA~1", "FOO~12.TXT": Windows may resolve such a name to another entry.
_SHORT_NAME_RE = re.compile(r"~[0-9]+(?:\.|$)")
# Names made of nothing any rule below looks at (see _validate_member_name).
_PLAIN_NAME_RE = re.compile(
    r"[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*(?:/[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*)*/?\Z")

_WINDOWS_RESERVED_NAMES = frozenset(
    ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"]
    + ["COM%d" % i for i in range(1, 10)]
    + ["LPT%d" % i for i in range(1, 10)]
    + ["COM" + d for d in "\u00b9\u00b2\u00b3"]
    + ["LPT" + d for d in "\u00b9\u00b2\u00b3"])

_FORBIDDEN_WIN_CHARS = frozenset(':*?"<>|/\\\x00')
_FORBIDDEN_INSIDE_PART = _FORBIDDEN_WIN_CHARS - {"/"}
_CONTROL_CHARS = frozenset([chr(c) for c in range(32)] + ["\x7f"])

_FILE_ATTRIBUTE_REPARSE_POINT = 0x400
_COPY_CHUNK = 64 * 1024
_BLOCK = 512

# Compressed bytes read per system call, and most bytes inflated per step.
_READ_CHUNK = 64 * 1024
_INFLATE_CHUNK = 256 * 1024
# After the end-of-archive marker the stream is read to its end, so that a
# cut or damaged gzip stream is noticed; writers pad a few KiB there at most.
_MAX_TRAILING_BYTES = 1024 * 1024
_GZIP_MAGIC = b"\x1f\x8b"

_OPEN_FLAGS = 0
for _name in ("O_NOFOLLOW", "O_BINARY", "O_NOINHERIT", "O_CLOEXEC"):
    _OPEN_FLAGS |= getattr(os, _name, 0)

# tarfile buffers a long-name or pax header whole, and walks old GNU sparse
# maps block by block, before any member reaches us. A compressed archive can
# declare gigabytes there, so such headers are bounded while they are read.
_MAX_EXTENDED_HEADER_BYTES = 64 * 1024
_EXTENDED_HEADER_TYPES = frozenset([
    tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK,
    tarfile.XHDTYPE, tarfile.XGLTYPE, tarfile.SOLARIS_XHDTYPE])
_GNU_SPARSE_KEYWORD = b"GNU.sparse."


# Types whose headers frombuf reads itself: regular files and directories.
# (The old type "\0" is left to tarfile, which turns some of them into
# directories.)
_PLAIN_TYPES = (tarfile.REGTYPE, tarfile.DIRTYPE)


# A ustar header up to the prefix: name, mode, uid, gid, size, mtime,
# checksum, type, link name, (magic and version), user, group, device numbers.
_HEADER = struct.Struct("100s8s8s8s12s12s8s1s100s8x32s32s8s8s")


class SafeExtractError(Exception):
    """A rule of the archive, the destination or the versions was broken."""


class _BoundedTarInfo(tarfile.TarInfo):
    @classmethod
    def frombuf(cls, buf, encoding, errors):
        # The plain header of a file or directory, decoded as tarfile's own
        # frombuf decodes it (it is the largest cost of a many-member
        # archive). Anything else, and any field this reading is not sure
        # of (base-256 numbers, padding it does not strip), goes to tarfile,
        # which then decodes or refuses the header itself.
        if len(buf) == _BLOCK and buf[156:157] in _PLAIN_TYPES and buf[345] == 0:
            (name, mode, uid, gid, size, mtime, chksum, type_, linkname, uname, gname,
             devmajor, devminor) = _HEADER.unpack_from(buf)
            try:
                (mode, uid, gid, size, mtime, chksum, devmajor, devminor) = [
                    int(field.split(b"\0", 1)[0] or b"0", 8)
                    for field in (mode, uid, gid, size, mtime, chksum, devmajor, devminor)]
            except ValueError:
                return super().frombuf(buf, encoding, errors)
            if chksum == 256 + sum(buf) - sum(buf[148:156]):
                obj = cls()
                obj.name = name.split(b"\0", 1)[0].decode(encoding, errors)
                obj.mode = mode
                obj.uid = uid
                obj.gid = gid
                obj.size = size
                obj.mtime = mtime
                obj.chksum = chksum
                obj.type = type_
                obj.linkname = linkname.split(b"\0", 1)[0].decode(encoding, errors)
                obj.uname = uname.split(b"\0", 1)[0].decode(encoding, errors)
                obj.gname = gname.split(b"\0", 1)[0].decode(encoding, errors)
                obj.devmajor = devmajor
                obj.devminor = devminor
                if type_ == tarfile.DIRTYPE:
                    obj.name = obj.name.rstrip("/")
                return obj
        return super().frombuf(buf, encoding, errors)

    @classmethod
    def fromtarfile(cls, tarfile_obj):
        # tarfile's own fromtarfile, with the member of a plain header handed
        # straight to _proc_builtin, which is where _proc_member sends it.
        reader = tarfile_obj.fileobj
        try:
            buf = reader.read(_BLOCK)
            obj = cls.frombuf(buf, tarfile_obj.encoding, tarfile_obj.errors)
            obj.offset = reader.tell() - _BLOCK
            if obj.type in _PLAIN_TYPES:
                reader.extended_bytes = 0
                return obj._proc_builtin(tarfile_obj)
            return obj._proc_member(tarfile_obj)
        except tarfile.HeaderError as exc:
            # tarfile takes a short, empty, zero or unreadable header for the
            # end of the archive; which one it was is judged afterwards.
            tarfile_obj.fileobj.header_error = exc
            raise

    def _proc_member(self, tarfile_obj):
        reader = tarfile_obj.fileobj
        if self.type in _EXTENDED_HEADER_TYPES:
            # The cap holds for all the extended headers in front of one
            # member together: tarfile reads a chain of them before it.
            reader.extended_bytes += self.size
            if reader.extended_bytes > _MAX_EXTENDED_HEADER_BYTES:
                raise SafeExtractError(
                    "Extended tar header exceeds %d bytes"
                    % _MAX_EXTENDED_HEADER_BYTES)
            # GNU sparse members come in pax form too (versions 0.0 to 1.0,
            # all spelled with GNU.sparse.* keywords); tarfile would read
            # their map, which 1.0 keeps in the member's data, unbounded.
            if self.type != tarfile.GNUTYPE_LONGNAME and self.type != tarfile.GNUTYPE_LONGLINK:
                if _GNU_SPARSE_KEYWORD in reader.peek(self.size):
                    raise SafeExtractError(
                        "GNU sparse tar member refused (extended header at offset %d)"
                        % self.offset)
        else:
            reader.extended_bytes = 0
            if self.type == tarfile.GNUTYPE_SPARSE:
                raise SafeExtractError("Disallowed tar member type (%s): %r"
                                       % (_type_text(self), self.name))
        return super()._proc_member(tarfile_obj)


class _GzipReader:
    """The inflated bytes of a gzip file, read forward only.

    tarfile asks for a header block, a member's data or a skip at a time;
    serving those from one inflated buffer avoids the buffered layers and the
    emulated seeks of the gzip module. A cut stream raises at once; the end
    of the data is an empty read."""

    def __init__(self, fd):
        self._fd = fd
        self._inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self._started = False    # the file starts like a gzip file
        self._done = False       # the last gzip member ended with the input
        self._buf = b""
        self._pos = 0            # read position inside _buf
        self._base = 0           # stream offset of _buf[0]
        self.exhausted = False   # a read came back short at the end
        self.header_error = None
        self.extended_bytes = 0  # extended headers read since the last member

    def tell(self):
        return self._base + self._pos

    def seek(self, offset, whence=0):
        skip = offset - self._base - self._pos
        if whence != 0 or skip < 0:
            raise OSError("the archive stream only reads forward")
        if skip:
            self.read(skip)
        return offset

    def read(self, size):
        pos = self._pos
        end = pos + size
        if end <= len(self._buf):
            self._pos = end
            return self._buf[pos:end]
        return self._read_more(size)

    def peek(self, size):
        """The next `size` bytes (fewer at the end), without reading them."""
        if self._pos + size <= len(self._buf):
            return self._buf[self._pos:self._pos + size]
        data = self._read_more(size)
        self._pos = 0  # _read_more started the buffer at the read position
        return data

    def _read_more(self, size):
        pieces = [self._buf[self._pos:]] if self._pos < len(self._buf) else []
        self._base += self._pos
        have = len(pieces[0]) if pieces else 0
        while have < size:
            data = self._inflate()
            if not data:
                self.exhausted = True
                break
            pieces.append(data)
            have += len(data)
        self._buf = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        self._pos = min(size, have)
        return self._buf[:self._pos]

    def _inflate(self):
        """The next inflated bytes; empty once the whole input is used up."""
        inflater = self._inflater
        while not self._done:
            try:
                if inflater.eof:
                    # A member ended: zero padding may follow, or another member.
                    rest = inflater.unused_data.lstrip(b"\0")
                    while not rest:
                        more = os.read(self._fd, _READ_CHUNK)
                        if not more:
                            self._done = True
                            return b""
                        rest = more.lstrip(b"\0")
                    inflater = self._inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
                    data = inflater.decompress(rest, _INFLATE_CHUNK)
                elif inflater.unconsumed_tail:
                    data = inflater.decompress(inflater.unconsumed_tail, _INFLATE_CHUNK)
                else:
                    more = os.read(self._fd, _READ_CHUNK)
                    if not more:
                        raise SafeExtractError("Truncated gzip stream")
                    if not self._started:
                        if not _GZIP_MAGIC.startswith(more[:2]):
                            raise SafeExtractError("not a gzip file")
                        self._started = True
                    data = inflater.decompress(more, _INFLATE_CHUNK)
            except zlib.error as exc:
                raise SafeExtractError("Corrupt gzip stream: %s" % (exc,))
            if data:
                return data
        return b""

    def finish(self):
        """Read past the end-of-archive marker to the end of the gzip stream."""
        left = len(self._buf) - self._pos
        self._buf = b""
        while left <= _MAX_TRAILING_BYTES:
            data = self._inflate()
            if not data:
                return
            left += len(data)
        raise SafeExtractError("Trailing data after the end of the tar archive exceeds %d bytes"
                               % _MAX_TRAILING_BYTES)


def _check_end_of_archive(tf, reader):
    """The member loop stopped: it must have stopped at two zero blocks."""
    error = reader.header_error
    if reader.exhausted:  # whatever tarfile made of the short block it got
        raise SafeExtractError("Truncated tar archive")
    if isinstance(error, tarfile.InvalidHeaderError):
        raise SafeExtractError("Invalid tar header at offset %d" % tf.offset)
    if not isinstance(error, tarfile.EOFHeaderError):
        raise SafeExtractError("Truncated tar archive")
    second = reader.read(_BLOCK)
    if len(second) < _BLOCK:
        raise SafeExtractError("Truncated tar archive")
    if second.count(0) != _BLOCK:
        raise SafeExtractError("Invalid tar header at offset %d" % (tf.offset + _BLOCK))
    reader.finish()


def _type_text(member):
    return member.type.decode("latin-1")


def _is_reparse_or_symlink(path):
    """True when `path` must not be trusted as a plain file or directory."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    if stat.S_ISLNK(st.st_mode):
        return True
    if _IS_WINDOWS:
        attrs = getattr(st, "st_file_attributes", 0)
        if attrs & _FILE_ATTRIBUTE_REPARSE_POINT:
            return True
    return False


def _osopen_binary(path, flags, mode=0o600):
    """os.open that never follows a final link and never leaks the descriptor."""
    if _is_reparse_or_symlink(path):
        raise SafeExtractError("Refusing symlink or reparse point: %r" % (path,))
    return os.open(path, flags | _OPEN_FLAGS, mode)


def _create_new_file(path, mode):
    """_osopen_binary(path, write-only | create | exclusive, mode), with the
    link check made only when the path turns out to exist: an exclusive create
    never follows or reuses anything, so the check cannot change the outcome
    but would cost a system call for every file."""
    try:
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _OPEN_FLAGS, mode)
    except FileExistsError:
        if _is_reparse_or_symlink(path):
            raise SafeExtractError("Refusing symlink or reparse point: %r" % (path,))
        raise


def parse_semver(ver):
    """'1.02.3' -> (1, 2, 3)."""
    if not isinstance(ver, str):
        raise SafeExtractError("Invalid version string: %r" % (ver,))
    m = SEMVER_RE.match(ver)
    if not m:
        raise SafeExtractError("Version must match X.Y.Z: %r" % (ver,))
    return tuple(int(field) for field in m.groups())


def _validate_member_name(name):
    """Return the path parts of a member name that is safe on every platform."""
    if isinstance(name, str) and len(name) <= 512 and _PLAIN_NAME_RE.match(name):
        # Letters, digits, "_" and "-" with single dots inside each part: of
        # the rules below only the depth and the device names can fail.
        parts = name.split("/")
        if not parts[-1]:
            parts.pop()
        if len(parts) <= 32:
            for part in parts:
                stem = part.split(".", 1)[0]
                if len(stem) in (3, 4) and stem.upper() in _WINDOWS_RESERVED_NAMES:
                    break
            else:
                return parts
    if not isinstance(name, str) or not name or len(name) > 512:
        raise SafeExtractError("Empty or overlong tar member name")
    if name[0] == "/" or "\\" in name:
        raise SafeExtractError("Unsafe tar member path: %r" % (name,))
    if not _CONTROL_CHARS.isdisjoint(name):
        raise SafeExtractError("Control character in tar member path: %r" % (name,))
    parts = name.split("/")
    if "" in parts:
        parts = [part for part in parts if part]
    if not 1 <= len(parts) <= 32:
        raise SafeExtractError("Invalid path depth: %r" % (name,))
    # Checks that no part can fail when the whole name passes them are skipped.
    check_chars = not _FORBIDDEN_INSIDE_PART.isdisjoint(name)
    check_short = "~" in name
    for part in parts:
        if part == "." or part == "..":
            raise SafeExtractError("Path traversal segment in tar member: %r" % (name,))
        if part[-1] in " .":
            raise SafeExtractError("Trailing space/dot in tar member: %r" % (name,))
        if check_chars and not _FORBIDDEN_WIN_CHARS.isdisjoint(part):
            raise SafeExtractError("Unsafe Windows character in tar member: %r" % (name,))
        if part.split(".", 1)[0].rstrip(" .").upper() in _WINDOWS_RESERVED_NAMES:
            raise SafeExtractError(
                "Reserved Windows device name in tar member: %r" % (name,))
        if check_short and _SHORT_NAME_RE.search(part):
            raise SafeExtractError(
                "Windows 8.3 short-name pattern in tar member: %r" % (name,))
    return parts


def _canon_key(parts):
    """Names that a case-insensitive or normalising file system would merge."""
    key = "/".join(parts)
    if key.isascii():
        return key.lower()  # NFC leaves ASCII alone; casefold is lower() there
    import unicodedata
    return "/".join(unicodedata.normalize("NFC", part).casefold() for part in parts)


def _prepare_destination(dest_dir):
    dest_real = os.path.realpath(dest_dir)
    if os.path.lexists(dest_real):
        if (_is_reparse_or_symlink(dest_real) or not os.path.isdir(dest_real)
                or os.listdir(dest_real)):
            raise SafeExtractError("Destination directory already exists and is non-empty")
    else:
        os.makedirs(dest_real, mode=0o700)
    if not _IS_WINDOWS:
        os.chmod(dest_real, 0o700)
    return dest_real


def _check_release_version(member_version, min_v, installed_version, installed_v):
    """Anti-rollback: refuse a release older than what must stay installed."""
    release_v = parse_semver(member_version)
    effective_v = installed_v if installed_v is not None and installed_v > min_v else min_v
    if release_v >= effective_v:
        return
    if installed_v is not None and release_v < installed_v and not release_v < min_v:
        raise SafeExtractError(
            "already_newer_installed: Release version %s is older than installed "
            "version %s (anti-rollback)" % (member_version, installed_version))
    raise SafeExtractError(
        "rollback_rejected: Release version %s is below minimum required version %s "
        "(anti-rollback)" % (member_version, ".".join(str(f) for f in effective_v)))


def _output_path(dest_real, parts):
    # os.path.join(dest_real, *parts), spelled out: no part is empty, holds a
    # separator or a drive, and dest_real is absolute.
    out = (dest_real if dest_real.endswith(os.sep) else dest_real + os.sep) + os.sep.join(parts)
    if _IS_WINDOWS and len(out) >= MAX_WIN_FULL_PATH_LEN:
        raise SafeExtractError("Extracted path exceeds Windows safe length cap: %r" % (out,))
    if out != dest_real and not out.startswith(dest_real + os.sep):
        raise SafeExtractError("Resolved path escapes destination: %r" % (out,))
    return out


def _make_dirs(path, known_dirs):
    """os.makedirs(path, 0o755) with existing directories fine; `known_dirs`
    remembers what this run already made, which saves system calls per file."""
    if path not in known_dirs:
        os.makedirs(path, mode=0o755, exist_ok=True)
        known_dirs.add(path)


def _write_all(fd, data):
    """os.write until all of `data` is in the file (a write may take only part)."""
    if not data:
        return
    done = os.write(fd, data)
    if done != len(data):
        view = memoryview(data)[done:]
        while view:
            view = view[os.write(fd, view):]


def _restore_mode(fd, mode, umask):
    """The file was created with `mode`; only bits the umask took away need
    setting again (through the descriptor: the path could be swapped meanwhile)."""
    if not _IS_WINDOWS and mode & umask:
        os.fchmod(fd, mode)


def _write_member(tf, member, out, known_dirs, umask=0o777):
    """Copy one regular member to a new file at `out` (never an existing one)."""
    parent = out[:out.rindex(os.sep)]  # os.path.dirname: `out` is built by _output_path
    if parent not in known_dirs:
        _make_dirs(parent, known_dirs)
    size = member.size
    if member.sparse is None and size <= _COPY_CHUNK:
        # Most members are small: their data in one read and one write.
        reader = tf.fileobj
        reader.seek(member.offset_data)
        data = reader.read(size) if size else b""
        if len(data) != size:
            raise SafeExtractError("Truncated tar archive")
        mode = 0o755 if member.mode & 0o100 else 0o644
        fd = _create_new_file(out, mode)
        try:
            _write_all(fd, data)
            _restore_mode(fd, mode, umask)
        finally:
            os.close(fd)
        reader.seek(tf.offset)
        return
    if member.sparse is None:
        # A plain member's data follows its header in the stream: read it
        # straight from there instead of through a file object per member.
        src = None
        reader = tf.fileobj
        reader.seek(member.offset_data)
    else:
        src = tf.extractfile(member)
        if src is None:
            raise SafeExtractError("Unable to read tar member stream: %r" % (member.name,))
    mode = 0o755 if member.mode & 0o100 else 0o644
    try:
        fd = _create_new_file(out, mode)
        try:
            written = 0
            left = member.size
            while True:
                if src is None:
                    if not left:
                        break
                    want = left if left < _COPY_CHUNK else _COPY_CHUNK
                    chunk = reader.read(want)
                    if len(chunk) != want:
                        raise SafeExtractError("Truncated tar archive")
                    left -= want
                else:
                    chunk = src.read(_COPY_CHUNK)
                    if not chunk:
                        break
                written += len(chunk)
                if written > MAX_MEMBER_BYTES:
                    raise SafeExtractError("Stream size exceeded limit for %r" % (member.name,))
                _write_all(fd, chunk)
            _restore_mode(fd, mode, umask)
        finally:
            os.close(fd)
    finally:
        if src is not None:
            src.close()
    if src is None:
        # Past the padding to the next header, where tarfile looks for it
        # (else it steps back a byte and reads it again to get there).
        reader.seek(tf.offset)


def _current_umask():
    umask = os.umask(0o077)
    os.umask(umask)
    return umask


def _extract_members(reader, dest_real, has_data_filter, min_v, installed_version,
                     installed_v):
    """The streaming pass; returns (member count, top-level name, release version)."""
    umask = 0 if _IS_WINDOWS else _current_umask()
    top_name = None
    release_version = None
    seen = set()
    known_dirs = set()
    count = 0
    total = 0
    # Iterating reads one header at a time, in archive order, and the data of
    # a member is read right after its header: one forward pass over the
    # gzip stream, with nothing listed or buffered ahead.
    try:
        tf = tarfile.TarFile(fileobj=reader, tarinfo=_BoundedTarInfo)
        for member in tf:
            count += 1
            if count > MAX_MEMBERS:
                raise SafeExtractError("Too many tar members (> %d)" % MAX_MEMBERS)
            is_dir = not member.isreg()
            if is_dir and not member.isdir():
                raise SafeExtractError("Disallowed tar member type (%s): %r"
                                       % (_type_text(member), member.name))
            parts = _validate_member_name(member.name)
            key = _canon_key(parts)
            if key in seen:
                raise SafeExtractError(
                    "Duplicate or case-colliding tar member: %r" % (member.name,))
            seen.add(key)

            if top_name is None:
                m = TOP_DIR_RE.match(parts[0])
                if not m:
                    raise SafeExtractError(
                        "Unexpected top-level directory name: %r" % (parts[0],))
                top_name = parts[0]
                release_version = m.group(1)
                _check_release_version(release_version, min_v,
                                       installed_version, installed_v)
            elif parts[0] != top_name:
                raise SafeExtractError("Multiple top-level directories in archive")

            if has_data_filter:
                try:
                    tarfile.data_filter(member, dest_real)
                except Exception as exc:
                    raise SafeExtractError("tarfile.data_filter rejected %r: %s"
                                           % (member.name, exc))

            out = _output_path(dest_real, parts)
            if is_dir:
                _make_dirs(out, known_dirs)
                if not _IS_WINDOWS:
                    os.chmod(out, 0o755)
                continue

            if not 0 <= member.size <= MAX_MEMBER_BYTES:
                raise SafeExtractError("Tar member exceeds size limit: %r (%d)"
                                       % (member.name, member.size))
            total += member.size
            if total > MAX_TOTAL_BYTES:
                raise SafeExtractError("Total extracted size exceeds %d bytes" % MAX_TOTAL_BYTES)
            _write_member(tf, member, out, known_dirs, umask)
        _check_end_of_archive(tf, reader)
    except tarfile.ReadError:
        # tarfile's own words for a stream that stopped inside a header or
        # a member ("unexpected end of data", "truncated header", ...).
        if reader.exhausted:
            raise SafeExtractError("Truncated tar archive")
        raise
    return count, top_name, release_version


def safe_extract_and_check(tarball_path, dest_dir, min_version="1.0.1",
                           installed_version=None):
    """Check and extract the archive; return (top-level dir path, release version)."""
    try:
        fd = _osopen_binary(tarball_path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except SafeExtractError:
        raise
    except OSError as exc:
        raise SafeExtractError("Cannot safely open tarball: %s" % (exc,))

    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise SafeExtractError("Tarball path is not a regular file")
        if not 1 <= st.st_size <= MAX_TAR_BYTES:
            raise SafeExtractError("Tarball size invalid or exceeds %d bytes" % MAX_TAR_BYTES)
        dest_real = _prepare_destination(dest_dir)
        has_data_filter = hasattr(tarfile, "data_filter")
        min_v = parse_semver(min_version)
        installed_v = parse_semver(installed_version) if installed_version is not None else None
        count, top_name, release_version = _extract_members(
            _GzipReader(fd), dest_real, has_data_filter, min_v, installed_version, installed_v)
    finally:
        os.close(fd)

    if count == 0:
        raise SafeExtractError("Empty tar archive")

    top_dir = os.path.join(dest_real, top_name)
    release_json = os.path.join(top_dir, "release.json")
    if not _is_regular_no_link(release_json):
        raise SafeExtractError("Missing release.json inside archive")
    fd = _osopen_binary(release_json, os.O_RDONLY)
    with os.fdopen(fd, "rb") as fh:
        data = fh.read(MAX_MEMBER_BYTES + 1)
    import json
    try:
        info = json.loads(data.decode("utf-8"))
    except ValueError as exc:  # UnicodeDecodeError and JSONDecodeError alike
        raise SafeExtractError("Invalid release.json: %s" % (exc,))
    if not isinstance(info, dict):
        raise SafeExtractError("release.json must be a JSON object")
    file_version = str(info.get("version") or "")
    file_v = parse_semver(file_version)
    if file_version != release_version:
        raise SafeExtractError("release.json version (%s) mismatches top-level directory (%s)"
                               % (file_version, release_version))
    if file_v < min_v:
        raise SafeExtractError("release.json version %s is below minimum required version"
                               % file_version)

    if not _is_regular_no_link(os.path.join(top_dir, "installer", "entry.py")):
        raise SafeExtractError(
            "Archive missing required protocol-1 entrypoint installer/entry.py")
    return top_dir, release_version


def _is_regular_no_link(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode) and not _is_reparse_or_symlink(path)
    except OSError:
        return False


_USAGE = "Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]\n"
_OPTIONS = ("--min-version", "--installed-version")


def _parse_args(argv):
    """Return (tarball, dest, min_version, installed_version), or an exit status."""
    positionals = []
    option_values = {}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in _OPTIONS and i + 1 < len(argv):
            option_values[arg] = argv[i + 1]
            i += 2
            continue
        if arg.startswith("--"):
            sys.stderr.write("Unknown option: %s\n" % arg)
            return 2
        positionals.append(arg)
        i += 1
    if not 2 <= len(positionals) <= 4:
        sys.stderr.write(_USAGE)
        return 2

    def pick(option, index):
        if option_values.get(option):
            return option_values[option]
        if len(positionals) > index and positionals[index]:
            return positionals[index]
        return None

    min_version = pick("--min-version", 2) or "1.0.1"
    installed_version = pick("--installed-version", 3)
    return positionals[0], positionals[1], min_version, installed_version


def _write_line(stream, text, errors):
    data = text.encode("utf-8", errors)
    buffer = getattr(stream, "buffer", None)
    if buffer is not None:
        buffer.write(data)
        buffer.flush()
    else:
        stream.write(data.decode("utf-8"))
        stream.flush()


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    parsed = _parse_args(list(argv))
    if isinstance(parsed, int):
        return parsed
    tarball, dest, min_version, installed_version = parsed
    try:
        top_dir, version = safe_extract_and_check(tarball, dest, min_version, installed_version)
        import json
        line = json.dumps({
            "root_dir": top_dir,
            "version": version,
            "entry_py": os.path.join(top_dir, "installer", "entry.py"),
        }, ensure_ascii=False)
        # UTF-8 whatever the console's code page; a path that is not valid
        # text is an error rather than a wrong path.
        _write_line(sys.stdout, line + "\n", "strict")
    except Exception as exc:
        _write_line(sys.stderr, "ERROR: %s\n" % (exc,), "backslashreplace")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

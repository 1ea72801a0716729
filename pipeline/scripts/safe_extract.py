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

# tarfile serves only for its data_filter, where the interpreter has one.
# It pulls in shutil, which loads the bz2 and lzma codecs only to note that
# they exist; their import is skipped while tarfile loads (and allowed again
# afterwards).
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

# macOS file systems: 255 bytes in one name, 1,024 in a path with its NUL.
_MAX_NAME_PART_BYTES = 255
_MAX_NAME_BYTES = 1023
# No part of at most this many characters exceeds either (a character is at
# most 4 bytes of UTF-8 and decomposes to at most 6 units of UTF-16).
_SHORT_NAME_PART = 42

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

# The archive's headers are read here, not by tarfile: tarfile keeps global
# pax keys for every later member, reads whole blocks past what a header
# declares and follows chains of extended headers by recursion. Every budget
# below is fixed for the whole archive and counted on what is read and kept.
#   - extended headers (GNU long names and links, pax records) are counted
#     block by block, their header blocks included: in front of one member
#     and in the whole archive;
#   - global pax keys are counted as they are kept, and every key applied to
#     a member is counted against one budget for the archive;
#   - a member has a short chain of extended headers, at most one of each
#     kind, and global headers only at its front.
# Numbers, names and member types are read as tarfile reads them, so that the
# same archive gives the same members; what tarfile would read differently
# from GNU tar (sparse maps in any spelling, records hidden past a header's
# declared size) is refused instead.
_MAX_EXTENDED_HEADER_BYTES = 64 * 1024
_MAX_ARCHIVE_EXTENDED_BYTES = 4 * 1024 * 1024
_MAX_GLOBAL_KEYS = 256
_MAX_APPLIED_KEYS = 64 * 1024
_MAX_HEADER_CHAIN = 8

_REGTYPE, _AREGTYPE, _CONTTYPE, _DIRTYPE = b"0", b"\0", b"7", b"5"
_LONGNAME, _LONGLINK, _SPARSE = b"L", b"K", b"S"
_PAX, _SOLARIS_PAX, _GLOBAL = b"x", b"X", b"g"
_REGULAR_TYPES = frozenset([_REGTYPE, _AREGTYPE, _CONTTYPE])
_EXTENDED_TYPES = frozenset([_LONGNAME, _LONGLINK, _PAX, _SOLARIS_PAX, _GLOBAL])
# The types tarfile knows; the data of any other type is skipped by its size.
_KNOWN_TYPES = frozenset([bytes([t]) for t in b"\x0001234567LKS"])
_GNU_SPARSE_KEYWORD = b"gnu.sparse."  # compared in lower case: every spelling

# A ustar header up to the prefix: name, mode, uid, gid, size, mtime,
# checksum, type, link name, (magic and version, user, group), device numbers.
_HEADER = struct.Struct("100s8s8s8s12s12s8s1s100s72x8s8s")
_SIGNED_SUM = struct.Struct("148b8x356b")
_ZERO_BLOCK = bytes(512)


class SafeExtractError(Exception):
    """A rule of the archive, the destination or the versions was broken."""


class _Member:
    """One archive entry as its headers describe it."""
    __slots__ = ("name", "type", "mode", "size", "linkname", "offset", "offset_data")

    def isreg(self):
        return self.type in _REGULAR_TYPES

    def isdir(self):
        return self.type == _DIRTYPE


def _invalid_header(offset):
    return SafeExtractError("Invalid tar header at offset %d" % offset)


def _base256(field):
    """GNU's base-256 number field (first byte 0x80, or 0xff when negative)."""
    if field[0] not in (0x80, 0xFF):
        raise ValueError("not a number field")
    n = int.from_bytes(field[1:], "big")
    return n - 256 ** (len(field) - 1) if field[0] == 0xFF else n


def _read_header(buf, offset):
    """(name, mode, size, type, link name) of one header block, with tarfile's
    numbers (octal text or base 256) and checksum (unsigned or signed sum)."""
    (name, mode, uid, gid, size, mtime, chksum, type_, linkname,
     devmajor, devminor) = _HEADER.unpack_from(buf)
    try:
        (mode, _, _, size, _, chksum, _, _) = [
            int(field.split(b"\0", 1)[0].strip() or b"0", 8) if field[0] < 0x80
            else _base256(field)
            for field in (mode, uid, gid, size, mtime, chksum, devmajor, devminor)]
    except ValueError:
        raise _invalid_header(offset)
    if chksum != 256 + sum(buf) - sum(buf[148:156]) and chksum != 256 + sum(
            _SIGNED_SUM.unpack_from(buf)):
        raise _invalid_header(offset)
    if size < 0:
        raise _invalid_header(offset)
    return name.split(b"\0", 1)[0], mode, size, type_, linkname.split(b"\0", 1)[0]


def _pax_records(body, offset):
    """The (keyword, value) records of a pax header's declared bytes, framed as
    tarfile frames them: "<length> <keyword>=<value>\\n", back to back."""
    records = []
    pos = 0
    end = len(body)
    while pos < end:
        space = body.find(b" ", pos, pos + 21)
        digits = body[pos:space] if space > pos else b""
        if not digits.isdigit():
            raise _invalid_header(offset)
        stop = pos + int(digits)
        if stop - pos < 5 or stop > end or body[stop - 1] != 0x0A:
            raise _invalid_header(offset)
        keyword, equals, value = body[space + 1:stop - 1].partition(b"=")
        if not keyword or not equals:
            raise _invalid_header(offset)
        if keyword[:11].lower() == _GNU_SPARSE_KEYWORD:
            raise SafeExtractError(
                "GNU sparse tar member refused (extended header at offset %d)" % offset)
        records.append((keyword, value))
        pos = stop
    return records


def _apply_pax(keys, name, linkname, size, offset):
    """A member's name, link name and size after pax keys, as tarfile applies them."""
    value = keys.get(b"path")
    if value is not None:
        name = value.rstrip(b"/")
    value = keys.get(b"linkpath")
    if value is not None:
        linkname = value
    value = keys.get(b"size")
    if value is not None:
        # tarfile would take a malformed size for 0 and read the data as headers.
        if not value.isdigit():
            raise _invalid_header(offset)
        size = int(value)
    return name, linkname, size


class _TarReader:
    """The members of a tar stream, one header chain at a time, in order."""

    def __init__(self, stream):
        self._stream = stream
        self._next = 0              # offset of the next header
        self._global = {}           # keys of global pax headers, for every later member
        self._extended_bytes = 0    # blocks of extended headers read in the archive
        self._applied_keys = 0      # pax keys applied to members in the archive

    def next_member(self):
        """The next member, or None after the end-of-archive marker."""
        stream = self._stream
        stream.seek(self._next)
        chain = []          # (type, header offset, value) in archive order
        chain_bytes = 0
        while True:
            offset = stream.tell()
            buf = stream.read(_BLOCK)
            if len(buf) < _BLOCK:
                raise SafeExtractError("Truncated tar archive")
            if buf == _ZERO_BLOCK:
                if chain:  # extended headers that describe no member
                    raise _invalid_header(offset)
                self._end_of_archive(offset)
                return None
            name, mode, size, type_, linkname = _read_header(buf, offset)
            if type_ not in _EXTENDED_TYPES:
                break
            if len(chain) >= _MAX_HEADER_CHAIN:
                raise SafeExtractError(
                    "More than %d extended tar headers in front of one member (offset %d)"
                    % (_MAX_HEADER_CHAIN, offset))
            rounded = -(-size // _BLOCK) * _BLOCK
            chain_bytes += _BLOCK + rounded
            self._extended_bytes += _BLOCK + rounded
            if chain_bytes > _MAX_EXTENDED_HEADER_BYTES:
                raise SafeExtractError(
                    "Extended tar header exceeds %d bytes" % _MAX_EXTENDED_HEADER_BYTES)
            if self._extended_bytes > _MAX_ARCHIVE_EXTENDED_BYTES:
                raise SafeExtractError("Extended tar headers exceed %d bytes in the archive"
                                       % _MAX_ARCHIVE_EXTENDED_BYTES)
            data = stream.read(rounded)
            if len(data) < rounded:
                raise SafeExtractError("Truncated tar archive")
            chain.append((type_, offset, self._extended(type_, data, size, offset, chain)))

        if type_ == _SPARSE:
            raise SafeExtractError("Disallowed tar member type (S): %r"
                                   % (name.decode("utf-8", "surrogateescape"),))
        # As tarfile: an old-style regular file named with a slash is a
        # directory, a directory loses its trailing slashes, and a ustar
        # prefix goes in front of the name.
        if type_ == _AREGTYPE and name.endswith(b"/"):
            type_ = _DIRTYPE
        if type_ == _DIRTYPE:
            name = name.rstrip(b"/")
        prefix = buf[345:500].split(b"\0", 1)[0]
        if prefix:
            name = prefix + b"/" + name
        member_offset = offset
        if self._global or chain:
            name, linkname, size, member_offset = self._apply_chain(
                chain, type_, name, linkname, size, offset)

        member = _Member()
        member.name = name.decode("utf-8", "surrogateescape")
        member.type = type_
        member.mode = mode
        member.size = size
        member.linkname = linkname.decode("utf-8", "surrogateescape")
        member.offset = member_offset
        member.offset_data = offset + _BLOCK
        self._next = member.offset_data
        if type_ in _REGULAR_TYPES or type_ not in _KNOWN_TYPES:
            self._next += -(-size // _BLOCK) * _BLOCK
        return member

    def _extended(self, type_, data, size, offset, chain):
        """The value an extended header contributes to its member's chain."""
        padding = data[size:]
        if padding.count(0) != len(padding):
            # tarfile would read records there that GNU tar never sees.
            if type_ != _LONGNAME and type_ != _LONGLINK and _GNU_SPARSE_KEYWORD in padding.lower():
                raise SafeExtractError(
                    "GNU sparse tar member refused (extended header at offset %d)" % offset)
            raise SafeExtractError(
                "Extended tar header holds data past its declared size (offset %d)" % offset)
        body = data[:size]
        kinds = [kind for kind, _, _ in chain]
        if type_ == _GLOBAL:
            if kinds.count(_GLOBAL) != len(kinds):
                raise SafeExtractError("Conflicting extended tar headers at offset %d" % offset)
            records = _pax_records(body, offset)
            kept = self._global
            for keyword, value in records:
                if keyword == b"size":  # tarfile skips by one size and reads by another
                    raise _invalid_header(offset)
                kept[keyword] = value
                if len(kept) > _MAX_GLOBAL_KEYS:
                    raise SafeExtractError("Global tar headers keep more than %d keys"
                                           % _MAX_GLOBAL_KEYS)
            return None
        if type_ == _SOLARIS_PAX:
            type_ = _PAX
        if type_ in kinds or (type_ == _PAX and _SOLARIS_PAX in kinds):
            raise SafeExtractError("Conflicting extended tar headers at offset %d" % offset)
        if type_ == _PAX:
            return dict(_pax_records(body, offset))
        return body.split(b"\0", 1)[0]

    def _apply_chain(self, chain, type_, name, linkname, size, offset):
        """Global keys, then the chain from the member outwards, as tarfile
        applies them (the header furthest from the member wins)."""
        applied = len(self._global)
        if self._global:
            name, linkname, size = _apply_pax(self._global, name, linkname, size, offset)
        for kind, where, value in reversed(chain):
            if kind == _LONGNAME:
                name = value
                if type_ == _DIRTYPE and name.endswith(b"/"):
                    name = name[:-1]
            elif kind == _LONGLINK:
                linkname = value
            elif kind != _GLOBAL:
                keys = dict(self._global)
                keys.update(value)
                applied += len(keys)
                name, linkname, size = _apply_pax(keys, name, linkname, size, where)
        self._applied_keys += applied
        if self._applied_keys > _MAX_APPLIED_KEYS:
            raise SafeExtractError("Extended tar header keys applied to members exceed %d"
                                   % _MAX_APPLIED_KEYS)
        first = [where for kind, where, _ in chain if kind != _GLOBAL]
        return name, linkname, size, first[0] if first else offset

    def _end_of_archive(self, offset):
        """A zero block was read at `offset`: the marker needs a second one,
        and the gzip stream is read to its end."""
        second = self._stream.read(_BLOCK)
        if len(second) < _BLOCK:
            raise SafeExtractError("Truncated tar archive")
        if second != _ZERO_BLOCK:
            raise _invalid_header(offset + _BLOCK)
        self._stream.finish()


class _GzipReader:
    """The inflated bytes of a gzip file, read forward only.

    The tar reader asks for a header block, a member's data or a skip at a time;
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

    def _read_more(self, size):
        pieces = [self._buf[self._pos:]] if self._pos < len(self._buf) else []
        self._base += self._pos
        have = len(pieces[0]) if pieces else 0
        while have < size:
            data = self._inflate()
            if not data:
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
        # the rules below only the depth, the device names and the length of
        # a part can fail.
        parts = name.split("/")
        if not parts[-1]:
            parts.pop()
        if len(parts) <= 32:
            for part in parts:
                stem = part.split(".", 1)[0]
                if len(stem) in (3, 4) and stem.upper() in _WINDOWS_RESERVED_NAMES:
                    break
                if len(part) > _MAX_NAME_PART_BYTES:
                    break
            else:
                return parts
    if not isinstance(name, str) or not name or len(name) > 512:
        raise SafeExtractError("Empty or overlong tar member name")
    if not name.isascii():
        # Names are UTF-8 on APFS and HFS+; tarfile would hand the bytes of
        # any other name through as they are.
        try:
            encoded = name.encode("utf-8")
        except UnicodeEncodeError:
            raise SafeExtractError("Tar member name is not valid UTF-8: %r"
                                   % (name.encode("utf-8", "surrogateescape"),))
        if len(encoded) > _MAX_NAME_BYTES:
            raise SafeExtractError("Tar member name too long for macOS file systems: %r"
                                   % (name,))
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
        if len(part) > _SHORT_NAME_PART and not _fits_macos_name(part):
            raise SafeExtractError("Tar member name too long for macOS file systems: %r"
                                   % (name,))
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


def _fits_macos_name(part):
    """APFS takes at most 255 bytes of UTF-8 in one name; HFS+ at most 255
    UTF-16 units of the name's decomposed form."""
    if len(part.encode("utf-8")) > _MAX_NAME_PART_BYTES:
        return False
    if part.isascii():
        return True
    import unicodedata
    decomposed = unicodedata.normalize("NFD", part)
    return len(decomposed.encode("utf-16-le")) // 2 <= _MAX_NAME_PART_BYTES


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


def _write_member(reader, member, out, known_dirs, umask=0o777):
    """Copy one regular member to a new file at `out` (never an existing one)."""
    parent = out[:out.rindex(os.sep)]  # os.path.dirname: `out` is built by _output_path
    if parent not in known_dirs:
        _make_dirs(parent, known_dirs)
    size = member.size
    mode = 0o755 if member.mode & 0o100 else 0o644
    reader.seek(member.offset_data)
    if size <= _COPY_CHUNK:
        # Most members are small: their data in one read and one write.
        data = reader.read(size) if size else b""
        if len(data) != size:
            raise SafeExtractError("Truncated tar archive")
        fd = _create_new_file(out, mode)
        try:
            _write_all(fd, data)
            _restore_mode(fd, mode, umask)
        finally:
            os.close(fd)
        return
    fd = _create_new_file(out, mode)
    try:
        left = size
        while left:
            want = left if left < _COPY_CHUNK else _COPY_CHUNK
            chunk = reader.read(want)
            if len(chunk) != want:
                raise SafeExtractError("Truncated tar archive")
            left -= want
            _write_all(fd, chunk)
        _restore_mode(fd, mode, umask)
    finally:
        os.close(fd)


def _filter_member(member):
    """The member as a tarfile.TarInfo, for tarfile.data_filter."""
    info = tarfile.TarInfo(member.name)
    info.type = member.type
    info.mode = member.mode
    info.size = member.size
    info.linkname = member.linkname
    return info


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
    # One header chain at a time, in archive order, and the data of a member
    # right after its header: one forward pass over the gzip stream, with
    # nothing listed or buffered ahead.
    tar = _TarReader(reader)
    while True:
        member = tar.next_member()
        if member is None:
            break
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
                tarfile.data_filter(_filter_member(member), dest_real)
            except Exception as exc:
                raise SafeExtractError("tarfile.data_filter rejected %r: %s"
                                       % (member.name, _exception_text(exc)))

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
        _write_member(reader, member, out, known_dirs, umask)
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


def _exception_text(exc):
    """An exception's own text, or its kind when it has none."""
    return str(exc) or type(exc).__name__


def _failure_text(exc):
    """What the user reads for a failure: the script's own rule messages as
    they are; for anything else a sentence of ours, never an interpreter's."""
    if isinstance(exc, SafeExtractError):
        return _exception_text(exc)
    if isinstance(exc, RecursionError):
        return "Archive refused: the interpreter's nesting limit was reached"
    if isinstance(exc, MemoryError):
        return "Archive refused: the memory bound was reached"
    if isinstance(exc, OSError):
        where = " (%s)" % (exc.filename,) if exc.filename is not None else ""
        return "File system error while extracting: %s%s" % (
            exc.strerror or type(exc).__name__, where)
    return "Extraction failed unexpectedly: %s" % (type(exc).__name__,)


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
        _write_line(sys.stderr, "ERROR: %s\n" % (_failure_text(exc),), "backslashreplace")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the program's sources include only what lies below them.

Every folder of the program has a layer; a file may include headers of its
own layer and of the layers below, never of a layer above. Inside layer 4 the
folders are ordered too (the element interface, then the card that implements
it, then HTTPS with the card's certificate), so no two folders lean on each
other. Tests and test helpers may reach across.

The operating system is reached through vesk-app/src/platform/ alone: no
other product source includes a system header (POSIX, Winsock, Win32, PC/SC,
the desktop toolkit), so one source serves both the Linux and the Windows
program.

    tools/check_layers.py [SOURCE_ROOT]

Prints one line per include that runs upward or past the platform, and exits
1 when there is one.
"""
import pathlib
import re
import sys

# (folder as it appears in an include path, rank); lower ranks lie below.
LAYERS = {
    "lib": 0, "tax": 0,          # lpfr-core
    "platform": 1,
    "base": 2,
    "config": 3, "qr": 3,
    "lpfr": 4.0, "card": 4.1, "token": 4.2,
    "audit": 5,
    "api": 6,
    "tray": 7, "window": 7, "update": 7,
    "": 8,                       # main.cc, startup, card_diagnostics
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
# System headers by folder or by name; the C++ library's own (<cstdio>,
# <filesystem>) and third-party libraries (<openssl/...>, <boost/...>) are not.
SYSTEM_FOLDERS = ("sys/", "netinet/", "arpa/", "net/", "linux/", "PCSC/", "gtk/", "gdk/", "glib", "gio/",
                  "webkit", "libayatana", "libappindicator")
SYSTEM_NAMES = re.compile(r"^(unistd|fcntl|poll|netdb|dlfcn|dirent|pwd|spawn|termios|pthread|signal|io|direct"
                          r"|windows|winsock2?|ws2\w*|win\w+|shellapi|shlobj|shlwapi|ncrypt|bcrypt|sspi"
                          r"|security|schannel|wincrypt|mswsock|iphlpapi|knownfolders|objbase)\.h$", re.IGNORECASE)


def is_system_header(include: str) -> bool:
    return include.startswith(SYSTEM_FOLDERS) or bool(SYSTEM_NAMES.match(include))


def is_test_file(path: pathlib.Path) -> bool:
    name = path.name
    return (name.endswith("_test.cc") or "test_util" in name or "test_support" in name
            or name.endswith("_test_reader.h") or name.endswith("_test_crypto.h"))


def folder_of_include(include: str) -> str:
    parts = include.split("/")
    return parts[0] if len(parts) > 1 else ""


def product_files(root: pathlib.Path):
    """(file, its folder key) for every product source under the two trees."""
    for tree in ("lpfr-core/src", "vesk-app/src"):
        base = root / tree
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cc", ".in") or is_test_file(path):
                continue
            rel = path.relative_to(base)
            folder = rel.parts[0] if len(rel.parts) > 1 else ""
            yield path, folder


def upward_includes(root: pathlib.Path):
    for path, folder in product_files(root):
        if folder not in LAYERS:
            yield f"{path.relative_to(root)}: folder '{folder}' has no layer; add it to tools/check_layers.py"
            continue
        rank = LAYERS[folder]
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            include = match.group(1)
            target = folder_of_include(include)
            if target not in LAYERS:
                continue  # generated or third-party header
            if LAYERS[target] > rank:
                line = path.read_text(encoding="utf-8").count("\n", 0, match.start(1)) + 1
                yield (f"{path.relative_to(root)}:{line}: includes \"{include}\", which lies above it "
                       f"('{target or 'main'}' is above '{folder or 'main'}')")


def system_includes(root: pathlib.Path):
    for path, folder in product_files(root):
        if folder == "platform":
            continue
        text = path.read_text(encoding="utf-8")
        for match in SYSTEM_INCLUDE.finditer(text):
            include = match.group(1)
            if is_system_header(include):
                line = text.count("\n", 0, match.start(1)) + 1
                yield (f"{path.relative_to(root)}:{line}: includes <{include}>, a system header; "
                       f"reach the system through vesk-app/src/platform/")


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = list(upward_includes(root)) + list(system_includes(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run upward or past the platform seam; see DEVELOPERS.md for the layers",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

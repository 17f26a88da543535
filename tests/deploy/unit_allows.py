#!/usr/bin/env python3
"""Holds what a traced program did against what its systemd unit allows.

usage: unit_allows.py UNIT STRACE_LOG DEVICE

UNIT is a service file; STRACE_LOG the output of `strace -f -o` of the program while it worked;
DEVICE the serial device it was given. Checks that every system call it made passes the unit's
SystemCallFilter= (groups expanded by `systemd-analyze syscall-filter`), that every socket it
made is of a family in RestrictAddressFamilies=, and that the only file it opened for writing is
its device (the unit leaves the system read-only). Prints what it found; exits 1 on a breach.
"""
import re
import subprocess
import sys

_groups = {}


def expand(name):
    """The system calls of a name: a group (@...) expanded recursively, or the call itself."""
    if not name.startswith("@"):
        return {name}
    if name not in _groups:
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                             capture_output=True, text=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            item = line.strip()
            if item and not item.startswith("#"):
                calls |= expand(item)
        _groups[name] = calls
    return _groups[name]


def unit_settings(path, key):
    """The values of KEY= in the [Service] section, in order."""
    values, section = [], None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line.startswith(key + "="):
            values.append(line[len(key) + 1:])
    return values


def allowed_calls(unit):
    """The set the unit's SystemCallFilter= lines leave: allow lists joined, deny lists taken out."""
    allowed, denied = set(), set()
    for value in unit_settings(unit, "SystemCallFilter"):
        if value.startswith("~"):
            for name in value[1:].split():
                denied |= expand(name)
        else:
            for name in value.split():
                allowed |= expand(name)
    return allowed - denied


CALL = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")
SOCKET = re.compile(r"socket\((AF_[A-Z0-9]+)")
OPEN = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([A-Z_|]+)')


def main():
    unit, log, device = sys.argv[1:4]
    calls, families, written = set(), set(), set()
    for line in open(log, encoding="utf-8", errors="replace"):
        m = CALL.match(line)
        if not m:
            continue
        calls.add(m.group(1))
        s = SOCKET.search(line)
        if s:
            families.add(s.group(1))
        o = OPEN.search(line)
        if o and ("O_WRONLY" in o.group(2) or "O_RDWR" in o.group(2) or "O_CREAT" in o.group(2)):
            written.add(o.group(1))
    # The program's own start is traced too: execve is made by the service manager before the
    # filter applies, and strace's first line is that call.
    calls.discard("execve")

    problems = []
    allowed = allowed_calls(unit)
    if not allowed:
        problems.append("the unit has no system-call filter")
    blocked = sorted(calls - allowed) if allowed else []
    if blocked:
        problems.append("system calls the filter blocks: " + " ".join(blocked))
    families_allowed = set(" ".join(unit_settings(unit, "RestrictAddressFamilies")).split())
    if not families_allowed:
        problems.append("the unit does not restrict address families")
    if families - families_allowed:
        problems.append("socket families the unit refuses: " + " ".join(sorted(families - families_allowed)))
    if "AF_INET" not in families:
        problems.append("no TCP socket was made (the trace is incomplete?)")
    if device not in written:
        problems.append("the serial device was not opened for reading and writing")
    others = sorted(written - {device, "/dev/null"})
    if others:
        problems.append("files opened for writing on a read-only system: " + " ".join(others))

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"ttyferry's {len(calls)} system calls pass the unit's filter, its sockets are "
          f"{' '.join(sorted(families))}, it writes only its device")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""One-off move of the core's files into one folder per layer; rewrites the include lines.

Re-runnable: a file already moved is skipped; includes are rewritten wherever they still name an
old place.
"""
import os
import re
import subprocess
import sys

C = "src/CoreLib/"

# old path (under src/CoreLib) -> new folder (under src/CoreLib); a trailing "/" moves a folder's files.
MOVES = {
    # Base: what every subsystem needs.
    "Main/Anonymizer": "Base",
    "Main/Alerts": "Base",
    "Main/Configuration": "Base",
    "Main/Constants": "Base",
    "Main/Context": "Base",
    "Main/CrashReporter": "Base",
    "Main/Logger": "Base",
    "Main/QVLogFormatter": "Base",
    "Main/QVUINotificationManager": "Base",
    "Main/ServiceRegistry": "Base",
    "Main/Version": "Base",
    "Main/InitialSyncTenantRecord": "Base",
    "Main/Services/": "Base/Services",
    "Util/": "Base",
    "Util/Localisation/": "Base/Localisation",
    "Theme/": "Base",
    # Persistence: the records, the stores and what the records use.
    "Main/GeneralStore": "Persistence",
    "Main/TenantManager": "Persistence",
    "Main/SyncStatusManager": "Persistence",
    "Util/DeleteUtil": "Persistence",
    # DataProvider: the tenant's settings are fetched and kept through it.
    "Main/TenantSettings": "DataProvider/Tenant",
    # VFS: the drive's path index and where the drive is mounted.
    "Util/DBPathHelper": "VFS",
    "Main/MountPathCollisionHandler": "VFS",
    # App: the composition.
    "Main/AccountManager": "App",
    "Main/ADHandlerProd": "App",
    "Main/SingleInstanceVerifier": "App",
    "Main/Workspace": "App",
    "Main/Services/ScriptedServices": "App",
    "Main/Services/SessionRecorder": "App",
}


def git(*args):
    subprocess.run(["git", *args], check=True)


def plan():
    """Every file's move: old path -> new path, both relative to src/CoreLib."""
    moves = {}
    # Folder moves first, single files after, so that a single file's own line wins.
    for old, new in sorted(MOVES.items(), key=lambda kv: (not kv[0].endswith("/"), kv[0])):
        if old.endswith("/"):
            folder = C + old
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                if os.path.isfile(folder + name) and name.endswith((".h", ".cpp")):
                    moves[old + name] = new + "/" + name
        else:
            for ext in (".h", ".cpp"):
                if os.path.isfile(C + old + ext):
                    moves[old + ext] = new + "/" + os.path.basename(old) + ext
    return moves


def main():
    moves = plan()
    for old, new in moves.items():
        os.makedirs(os.path.dirname(C + new), exist_ok=True)
        git("mv", C + old, C + new)
    # Every old place of a header, including files added since the moves (a folder's new files).
    headers = {"CoreLib/" + o: "CoreLib/" + n for o, n in moves.items() if o.endswith(".h")}
    folders = {"CoreLib/" + o: "CoreLib/" + n + "/" for o, n in MOVES.items() if o.endswith("/")}
    files = {"CoreLib/" + o + ".h": "CoreLib/" + n + "/" + os.path.basename(o) + ".h"
             for o, n in MOVES.items() if not o.endswith("/")}

    def moved(header):
        if header in headers:
            return headers[header]
        if header in files:
            return files[header]
        folder, name = header.rsplit("/", 1) if "/" in header else ("", header)
        if folder + "/" in folders:
            return folders[folder + "/"] + name
        return header

    include = re.compile(r'^(\s*#\s*include\s+")([^"]+)(")', re.M)
    for top in ("src", "tests", "bench", "tools"):
        for folder, _, names in os.walk(top):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                text = open(path).read()
                new = include.sub(lambda m: m.group(1) + moved(m.group(2)) + m.group(3), text)
                if new != text:
                    open(path, "w").write(new)
    print(f"{len(moves)} files moved")


if __name__ == "__main__":
    sys.exit(main())

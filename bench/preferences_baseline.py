#!/usr/bin/env python3
"""The Python baseline of the Preferences rewrite benchmark.

    bench/preferences_baseline.py DIR [--min-time SECONDS] [--only SIZE]

For every DIR/preferences-<N>mb/Default/Preferences (made by bench/make_preferences.py) it does,
in one Python process and again and again, what the agent does when it writes its rules into a
profile: read the file, parse it with the json module, put the two auto-selection rules into
profile.content_settings.exceptions.auto_select_certificate, serialise compact with sorted keys
(UTF-8, like the agent), read the file again and compare its bytes with those first read, and
write the new bytes atomically (temporary file of mode 600 in the same folder, fsync, rename,
folder fsync). Interpreter start and imports are not timed.

Prints one JSON object: {"<N>mb": {"bytes", "iterations", "wall_ms", "cpu_ms"}}, medians per
rewrite; with --only 5mb, for that size alone.
"""

import json
import os
import statistics
import sys
import tempfile
import time

ORIGINS = ["https://pasarela.clave.gob.es:443,*", "https://pasarela-ident.clave.gob.es:443,*"]
SUBJECT, ISSUER = "Titular de prueba 1", "Vorrel Test Issuer"


def object_member(value, key):
    member = value.get(key) if isinstance(value, dict) else None
    return member if isinstance(member, dict) else {}


def with_rules(document):
    result = document if isinstance(document, dict) else {}
    profile = object_member(result, "profile")
    content_settings = object_member(profile, "content_settings")
    exceptions = object_member(content_settings, "exceptions")
    rules = object_member(exceptions, "auto_select_certificate")
    rule_filter = {"SUBJECT": {"CN": SUBJECT}, "ISSUER": {"CN": ISSUER}}
    for pattern in ORIGINS:
        rules[pattern] = {"setting": {"filters": [rule_filter]}}
    exceptions["auto_select_certificate"] = rules
    content_settings["exceptions"] = exceptions
    profile["content_settings"] = content_settings
    result["profile"] = profile
    return result


def write_atomically(path, data):
    folder = os.path.dirname(path)
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".tmp-")
    try:
        os.fchmod(descriptor, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view):]
        os.fsync(descriptor)
        os.close(descriptor)
        descriptor = -1
        os.rename(temporary, path)
    except BaseException:
        if descriptor >= 0:
            os.close(descriptor)
        os.unlink(temporary)
        raise
    folder_descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_descriptor)
    finally:
        os.close(folder_descriptor)


def read(path):
    with open(path, "rb") as source:
        return source.read()


def rewrite(path):
    old = read(path)
    document = json.loads(old)
    new = json.dumps(with_rules(document), sort_keys=True, separators=(",", ":"),
                     ensure_ascii=False).encode("utf-8")
    if read(path) != old:
        raise RuntimeError("the file changed under the rewrite")
    write_atomically(path, new)


def measure(path, min_time):
    rewrite(path)  # the file now holds the rules, as after the agent's first pass
    walls, cpus = [], []
    started = time.perf_counter()
    while len(walls) < 3 or time.perf_counter() - started < min_time:
        wall, cpu = time.perf_counter(), time.process_time()
        rewrite(path)
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return {"bytes": os.path.getsize(path), "iterations": len(walls),
            "wall_ms": statistics.median(walls) * 1e3, "cpu_ms": statistics.median(cpus) * 1e3}


def main(arguments):
    if not arguments:
        sys.stderr.write(__doc__)
        return 2
    folder, min_time, only = arguments[0], 2.0, None
    options = arguments[1:]
    while len(options) >= 2 and options[0] in ("--min-time", "--only"):
        if options[0] == "--min-time":
            min_time = float(options[1])
        else:
            only = options[1]
        options = options[2:]
    if options:
        sys.stderr.write(__doc__)
        return 2
    results = {}
    names = [name for name in os.listdir(folder) if name.startswith("preferences-") and name.endswith("mb")
             and (only is None or name == "preferences-" + only)]
    for name in sorted(names, key=lambda name: int(name[len("preferences-"):-2])):
        results[name[len("preferences-"):]] = measure(os.path.join(folder, name, "Default", "Preferences"), min_time)
    print(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

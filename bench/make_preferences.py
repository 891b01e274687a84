#!/usr/bin/env python3
"""Makes large Chrome "Preferences" files for the rewrite benchmark.

    bench/make_preferences.py FIXTURE OUT_DIR [SIZE_MB ...]      (default sizes: 1 5 20)

Each file starts from FIXTURE (a Preferences file a real Chromium wrote) and grows the members
that make real profiles big: per-site content settings (site and media engagement, client hints,
cookie controls, zoom levels, notification permissions), installed extensions with their
manifests, and the history of typed navigation. Origins and names are Spanish public-service
sites with non-ASCII text, so string escaping and UTF-8 are exercised too. The output is what
Chrome writes: compact JSON, UTF-8, keys sorted. The same arguments always give the same bytes.

Writes OUT_DIR/preferences-<N>mb/Default/Preferences for every size and prints the paths.
"""

import json
import os
import random
import sys

WORDS = ["sede", "citaprevia", "tramites", "impuestos", "seguridad-social", "padron", "empleo",
         "becas", "tráfico", "catastro", "registro", "ayuntamiento", "diputación", "justicia",
         "sanidad", "educación", "vivienda", "hacienda", "notificaciones", "extranjería"]
TLDS = ["gob.es", "es", "org", "com", "eus", "cat", "gal"]
TITLES = ["Cita previa – Sede electrónica", "Área personal · Agencia Tributaria",
          "Notificaciones electrónicas (DEHú)", "Solicitud de ayudas: 2.º trimestre",
          "Oficina de Extranjería — Huelva", "Certificado de empadronamiento «histórico»"]


def origin(rng, index):
    host = "{}{}.{}-{}.{}".format(rng.choice(WORDS), index, rng.choice(WORDS), index % 97, rng.choice(TLDS))
    return "https://" + host.replace("á", "a").replace("ó", "o").replace("í", "i") + ":443"


def chrome_time(rng):
    return str(13442373792000000 + rng.randrange(10 ** 12))


def site_settings(rng, index):
    pattern = origin(rng, index) + ",*"
    return pattern, {
        "site_engagement": {"last_modified": chrome_time(rng), "setting": {
            "lastEngagementTime": 1.3442373792e16 + rng.randrange(10 ** 9),
            "lastShortcutLaunchTime": 0.0, "pointsAddedToday": round(rng.random() * 15, 3),
            "rawScore": round(rng.random() * 100, 6)}},
        "media_engagement": {"expiration": "0", "last_modified": chrome_time(rng), "lifetime": "0", "setting": {
            "hasHighScore": rng.random() < 0.1, "lastMediaPlaybackTime": 0.0,
            "mediaPlaybacks": rng.randrange(5), "visits": rng.randrange(1, 300)}},
        "client_hints": {"last_modified": chrome_time(rng), "setting": {"client_hints": [
            rng.randrange(30) for _ in range(rng.randrange(1, 9))]}},
        "cookie_controls_metadata": {"last_modified": chrome_time(rng), "setting": {}},
        "notifications": {"last_modified": chrome_time(rng), "setting": rng.choice([1, 2])},
    }


def extension(rng, index):
    identifier = "".join(rng.choice("abcdefghijklmnop") for _ in range(32))
    name = "{} {}".format(rng.choice(TITLES), index)
    return identifier, {
        "account_extension_type": 0,
        "active_permissions": {"api": ["storage", "tabs", "alarms", "notifications"],
                               "explicit_host": [origin(rng, index + k) + "/*" for k in range(4)],
                               "manifest_permissions": [], "scriptable_host": []},
        "commands": {}, "content_settings": [], "creation_flags": 9, "disable_reasons": [], "events": [],
        "first_install_time": chrome_time(rng), "from_webstore": True, "incognito_content_settings": [],
        "incognito_preferences": {}, "last_update_time": chrome_time(rng), "location": 1,
        "manifest": {"background": {"service_worker": "background.js"},
                     "description": "Extensión de apoyo para «{}», con acentos y eñes.".format(name),
                     "icons": {str(size): "icons/{}.png".format(size) for size in (16, 32, 48, 128)},
                     "manifest_version": 3, "name": name, "permissions": ["storage", "tabs"],
                     "update_url": "https://clients2.google.com/service/update2/crx",
                     "version": "{}.{}.{}".format(rng.randrange(9), rng.randrange(99), rng.randrange(999))},
        "path": "{}/{}.{}_0".format(identifier, rng.randrange(9), rng.randrange(99)),
        "preferences": {}, "regular_only_preferences": {}, "state": 1, "was_installed_by_default": False,
        "was_installed_by_oem": False, "withholding_permissions": False,
    }


def grow(document, target, seed):
    rng = random.Random(seed)
    profile = document.setdefault("profile", {})
    exceptions = profile.setdefault("content_settings", {}).setdefault("exceptions", {})
    settings = document.setdefault("extensions", {}).setdefault("settings", {})
    zoom = document.setdefault("partition", {}).setdefault("per_host_zoom_levels", {}).setdefault("x", {})
    typed = document.setdefault("omnibox", {}).setdefault("typed_history", [])
    index = 0
    batch = 50
    while True:
        for _ in range(batch):
            index += 1
            pattern, values = site_settings(rng, index)
            for kind, value in values.items():
                exceptions.setdefault(kind, {})[pattern] = value
            zoom[pattern.split("://")[1].split(":")[0]] = {"last_modified": chrome_time(rng),
                                                            "zoom_level": rng.choice([-1.0, 0.5, 1.2239010857415449])}
            typed.append({"title": rng.choice(TITLES), "url": pattern[:-6] + "/tramite?id=" + str(index)})
            if index % 25 == 0:
                identifier, value = extension(rng, index)
                settings[identifier] = value
        size = len(serialise(document))
        if size >= target:
            return document
        # Serialising the whole document after every site would be quadratic: the next batch is
        # sized from the bytes a site has cost so far, leaving a little for the last steps.
        batch = max(10, int((target - size) / (size / index) * 0.9))


def serialise(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def main(arguments):
    if len(arguments) < 2:
        sys.stderr.write(__doc__)
        return 2
    fixture, out = arguments[0], arguments[1]
    sizes = [int(size) for size in arguments[2:]] or [1, 5, 20]
    with open(fixture, "rb") as source:
        base = json.loads(source.read())
    for size in sizes:
        document = grow(json.loads(json.dumps(base)), size * 1024 * 1024, seed=size)
        folder = os.path.join(out, "preferences-{}mb".format(size), "Default")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "Preferences")
        with open(path, "wb") as target:
            target.write(serialise(document))
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

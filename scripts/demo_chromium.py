"""The demo's story on a real browser (scripts/demo --chromium).

The same six steps as demo_story.py, with Debian's Chromium as the simulated Mac's Google Chrome
(vorrel-sim-mac --chromium: a launcher that hands the keychain stand-in's identities to Chromium's
NSS database and execs Chromium), headed on an X display of its own (Xvfb), and a loopback
stand-in for the two Cl@ve gateways (vorrel-test-gateway) that Chromium reaches through its
resolver rules and trusts through the NSS database. After the installation and after the release
the story opens both gateways in every profile's Chromium and shows what Chromium sent: which
certificate, or none (Chromium then asks the person and waits, which the gateway sees as
silence).

Chromium does not log its quits as the simulated Chrome does: the story, the reaper of every
Chromium it and the agent start, logs a "quit" event when it collects one that has ended.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import demo_story
from demo_story import FOLDER, LABEL, P1, P2, SUBJECT, json_lines, now

GATEWAYS = ["pasarela.clave.gob.es", "pasarela-ident.clave.gob.es"]
CHROMIUM = "/usr/lib/chromium/chromium"
# Chromium saves its open tabs some seconds after a page loads, and a quit by SIGTERM (how the
# running-application stand-in asks it to quit) does not save them again.
QUIET_SECONDS = 4


def chrome_file_view(name, data):
    """What the agent relies on in one of Chrome's files, without what Chromium rewrites itself
    (times, counters, its own state): the profiles Local State lists, or a profile's name and
    certificate rules."""
    try:
        value = json.loads(data)
    except ValueError:
        return ("unreadable", hashlib.sha256(data).hexdigest())
    if name == "Local State":
        cache = demo_story.dig(value, "profile", "info_cache") or {}
        return ("Local State", sorted((folder, (entry or {}).get("name")) for folder, entry in cache.items()))
    return ("Preferences", demo_story.dig(value, "profile", "name"),
            demo_story.compact(demo_story.dig(value, "profile", "content_settings", "exceptions",
                                              "auto_select_certificate") or {}))


class ChromeFile:
    """The bytes of one of Chrome's files, equal to other bytes when their views are equal: a real
    Chromium rewrites its files when it quits, keeping what the agent relies on."""
    def __init__(self, name, data):
        self.name = name
        self.data = data

    def __eq__(self, other):
        other = other.data if isinstance(other, ChromeFile) else other
        return chrome_file_view(self.name, self.data) == chrome_file_view(self.name, other)

    def __hash__(self):
        return hash(str(chrome_file_view(self.name, self.data)))


class ChromiumStory(demo_story.Story):
    def __init__(self, args):
        super().__init__(args)
        self.gateway_program = Path(args.gateway).absolute()
        self.gateway_dir = self.base / "gateway"
        self.display = None
        self.gateway = None
        self.visit_round = 0

    # --- the stage -------------------------------------------------------------------------

    def prologue(self):
        if not os.access(CHROMIUM, os.X_OK):
            raise RuntimeError(f"Chromium is not installed ({CHROMIUM}; Debian package chromium)")
        super().prologue()
        self.original_local_state = ChromeFile("Local State", self.original_local_state)
        self.original_preferences = {p: ChromeFile("Preferences", data) for p, data in self.original_preferences.items()}
        self.say("   --chromium:        Google Chrome.app runs Debian's Chromium, headed on the X display "
                 f"{self.env['DISPLAY']}")
        self.say(f"                      (Xvfb); the Cl@ve gateways are a loopback stand-in on port {self.gateway_port}")
        self.say("                      that records the client certificate Chromium presents.")

    def stop_leftovers(self):
        super().stop_leftovers()
        # A Chromium that a killed earlier demo left: started as this root's Chrome (argv[0]).
        applications = str(self.root / "Applications") + "/"
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as handle:
                    first = handle.read().split(b"\0", 1)[0].decode(errors="replace")
            except OSError:
                continue
            if first.startswith(applications) and os.stat(f"/proc/{entry}").st_uid == os.getuid():
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def lay_out_mac(self):
        self.stop_leftovers()
        shutil.rmtree(self.root, ignore_errors=True)
        subprocess.run([str(self.sim_mac), "--chromium", str(self.root)], check=True)
        for path in (self.home, self.tmp):
            path.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.start_display()
        self.start_gateway()
        (self.root / "etc/sim/chromium-switches").write_text(
            "--host-resolver-rules=" + ",".join(f"MAP {host}:443 127.0.0.1:{self.gateway_port}" for host in GATEWAYS)
            + "\n")
        database = f"sql:{self.home}/.pki/nssdb"
        (self.home / ".pki/nssdb").mkdir(mode=0o700, parents=True)
        for command in (["certutil", "-N", "-d", database, "--empty-password"],
                        ["certutil", "-A", "-d", database, "-n", "Cl@ve gateway stand-in CA", "-t", "C,,",
                         "-i", str(self.gateway_dir / "ca.pem")]):
            subprocess.run(command, check=True, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.reaper = demo_story.threading.Thread(target=self.reap, daemon=True)
        self.reaper.start()

    def start_display(self):
        read, write = os.pipe()
        self.display = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start (Debian package xvfb)")
        self.env["DISPLAY"] = f":{number}"

    def start_gateway(self):
        self.gateway = subprocess.Popen([str(self.gateway_program), str(self.gateway_dir)], stdin=subprocess.DEVNULL)
        deadline = now() + 10
        while now() < deadline and not (self.gateway_dir / "port").exists():
            if self.gateway.poll() is not None:
                raise RuntimeError("the gateway stand-in did not start")
            time.sleep(0.02)
        self.gateway_port = int((self.gateway_dir / "port").read_text())

    def reap(self):
        """Collects every Chromium that ended and logs its quit, as the simulated Chrome does itself."""
        while not self.reaping.wait(0.05):
            for pid in set(self.chrome_pids()):
                try:
                    reaped, _ = os.waitpid(pid, os.WNOHANG)
                except OSError:
                    continue
                if reaped == pid:
                    line = (json.dumps({"event": "quit", "pid": pid}) + "\n").encode()
                    descriptor = os.open(self.root / "var/log/sim-chrome.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                    try:
                        os.write(descriptor, line)
                    finally:
                        os.close(descriptor)

    def chrome_events(self):
        # The launcher's report of what it handed to NSS is shown by the gateway, not as a start or quit.
        return [event for event in super().chrome_events() if event.get("event") != "keychain-bridge"]

    def cleanup(self):
        super().cleanup()
        for process in (self.gateway, self.display):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()

    def files_fingerprint(self, root):
        """Chrome's files as the agent sees them (chrome_file_view), the agent's own byte for byte;
        the files of Chromium's own (sessions, caches, the NSS database, crash reports) are not
        the agent's concern."""
        result = {}
        chrome_folders = (str(self.chrome_root) + "/", str(self.isolated_root) + "/")
        own_folders = tuple(str(self.home / folder) + "/" for folder in (".pki", ".config", ".cache", ".local"))
        for path, digest in super().files_fingerprint(root).items():
            absolute = str(Path(root) / path)
            name = Path(path).name
            if absolute.startswith(own_folders):
                continue
            if not absolute.startswith(chrome_folders):
                result[path] = digest
            elif name == "Local State":
                result[path] = chrome_file_view(name, demo_story.read_bytes(absolute))
            elif name == "Preferences" and (Path(path).parent.name == "Default"
                                           or Path(path).parent.name.startswith("Profile ")):
                result[path] = chrome_file_view(name, demo_story.read_bytes(absolute))
        return result

    # --- what Chromium sent to the gateways ----------------------------------------------------

    def visits(self):
        return json_lines(self.gateway_dir / "visits.jsonl")

    def visit_gateways(self, profile):
        """Opens both gateways in the profile's own Chromium; what each gateway got, or None."""
        self.visit_round += 1
        path = f"/demo/{self.visit_round}"
        directory = self.isolated_root / profile if profile != "default" else self.chrome_root
        folder = FOLDER[profile] if profile != "default" else "Default"
        subprocess.run([str(self.root / "usr/bin/open"), "-n", "-a", "Google Chrome", "--args",
                        f"--user-data-dir={directory}", f"--profile-directory={folder}"]
                       + [f"https://{host}{path}" for host in GATEWAYS],
                       check=True, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        found = {}
        deadline = now() + 20
        while now() < deadline:
            for visit in self.visits():
                if visit.get("path") == path and visit.get("fingerprint"):
                    found[visit["host"]] = visit
            if len(found) == len(GATEWAYS):
                break
            time.sleep(0.1)
        if len(found) < len(GATEWAYS):
            # Without a rule that names a certificate it has, Chromium asks and waits: nothing comes.
            time.sleep(QUIET_SECONDS)
            for visit in self.visits():
                if visit.get("path") == path and visit.get("fingerprint"):
                    found[visit["host"]] = visit
        return {host: found.get(host) for host in GATEWAYS}

    def gateway_section(self, expected):
        """`expected`: profile → subject Chromium must present on both gateways, or None for none."""
        lines = []
        for profile, subject in expected.items():
            name = LABEL.get(profile, "\"Personal\"")
            got = self.visit_gateways(profile)
            for host in GATEWAYS:
                visit = got[host]
                if visit is None:
                    lines.append(f"{name} on {host}: no certificate sent (Chromium asks which one to use)")
                else:
                    lines.append(f"{name} on {host}: presented \"{visit['subjectCN']}\" issued by "
                                 f"\"{visit['issuerCN']}\" (SHA-256 {visit['fingerprint'][:16]}…)")
                presented = visit["subjectCN"] if visit else None
                wanted = f"\"{subject}\"" if subject else "no certificate"
                self.check(presented == subject, f"{name}'s Chromium presents {wanted} to {host} by itself", presented)
        self.chrome_since_mark()  # the hand-over starts of `open -n` belong to this view, not to the next step
        self.section("Gateway", ["what Chromium sent:"] + [f"  {line}" for line in lines])

    def end_step(self, number, title, summary):
        if not self.step_failures and number == 4:
            self.gateway_section({P1: SUBJECT[P1], P2: SUBJECT[P2], "default": None})
        elif not self.step_failures and number == 6:
            self.gateway_section({P1: None, P2: SUBJECT[P2]})
        super().end_step(number, title, summary)

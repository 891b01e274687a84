#!/usr/bin/env python3
"""The story that scripts/demo tells: the agent's whole job on this machine.

scripts/demo builds the agent with its build-time values pointing at the loopback test panel, its
CA file and a system root inside the build tree, then runs this file. It

  - makes a throwaway home (and TMPDIR) with a Chrome data directory of three profiles,
  - lays out the simulated Mac at the build's system root (Google Chrome.app, open, launchctl),
  - starts vorrel-test-panel with a scripted state and changes that state between the steps
    through its loopback control listener,
  - runs the real agent executable (and, once installed, its installed copy, as launchd would)
    through pairing, separation of the profiles, certificates waiting for Chrome, installation,
    the keychain password given once in Comprobar, and release,
  - after each step prints what the agent printed and what changed on disk, on the wire (the
    panel's request log) and in Chrome (the simulated Chrome's log), and checks each of these
    claims, so that the run fails when the agent does not do what the story tells.

It never touches the real home directory. Every simulated Chrome it or the agent started and the
panel are stopped at the end, whatever happens. Exit status: 0 when every step did what it
shows, 1 when one did not, 3 when the panel could not listen on the configured port (the caller
picks another port and configures again), 2 for bad usage.
"""

import argparse
import base64
import ctypes
import hashlib
import json
import os
import plistlib
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

# --- what the panel knows ------------------------------------------------------------------------

PAIRING_CODE = "4821-7730"
AGENT_ID = "mac-recepcion-01"
MACHINE = "Mac de recepción"
P1 = "3f2a6c1e-8b4d-4e2a-9c1f-5d7e8a9b0c11"
P2 = "7b9e2d4f-1a3c-4f5e-8d6b-2c4a6e8f0a22"
PROFILES = [P1, P2]  # also the agent's order: ascending ids
LABEL = {P1: "Perfil 1", P2: "Perfil 2"}
FOLDER = {P1: "Profile 1", P2: "Profile 2"}
CHROME_NAME = {"Default": "Personal", "Profile 1": "1", "Profile 2": "2"}
CERTIFICATE = {P1: "cert-ana", P2: "cert-luis"}
SUBJECT = {P1: "ANA GARCIA LOPEZ - 12345678Z", P2: "LUIS MARTIN RUIZ - 87654321X"}
RELEASE_TOKEN = "rel-5c1d9e"
RESTART = {"separation": "restart-0001", "waiting": "restart-0002", "certificates": "restart-0003",
           "release": "restart-0004"}

# --- what Chrome and the agent use ---------------------------------------------------------------

ORIGINS = ["https://pasarela.clave.gob.es:443,*", "https://pasarela-ident.clave.gob.es:443,*"]
UNRELATED_ORIGIN = "https://sede.seg-social.gob.es:443,*"
# The rule "Perfil 1" had before the agent: the user's own choice for the first gateway.
EARLIER_RULE = {"setting": {"filters": [{"ISSUER": {"CN": "AC FNMT Usuarios"},
                                         "SUBJECT": {"CN": "ANA GARCIA LOPEZ (certificado anterior)"}}]}}
UNRELATED_RULE = {"setting": {"filters": [{"ISSUER": {"CN": "AC FNMT Usuarios"},
                                           "SUBJECT": {"CN": "GESTORIA EJEMPLO SL"}}]}}
SUPPORT = "Library/Application Support/Vorrel Certificate Assistant"
CHROME = "Library/Application Support/Google/Chrome"
KEYCHAIN = "Library/Keychains/vorrel-sim.keychain-db.d"
# The simulated login keychain's password (the stand-in's default, platform/sim/keychain).
KEYCHAIN_PASSWORD = "vorrel-sim-login"
CHROME_PARTITION = "teamid:EQHXZ8M8AV"
PARTITION_ENTRY = "ACLAuthorizationPartitionID"
SIGN_ENTRY = "ACLAuthorizationSign"

MESSAGES = {
    "pairing": "Vorrel · Vincular certificados de este Mac",
    "code": "Código de vinculación del panel remoto:",
    "automatic": "Todos los perfiles reconocidos automáticamente:",
    "autostart": "Inicio automático configurado: los perfiles Vorrel se abrirán al iniciar sesión en este Mac.",
    "paired": "Asistente vinculado. Consulta los cambios cada minuto; coordina el cierre y la reapertura de "
              "Chrome conservando las búsquedas.",
    "separation waits": "Separación pendiente. Esperamos a que se guarden las búsquedas y terminen las "
                        "confirmaciones de cita. El asistente continuará automáticamente.",
    "separated": "Perfiles separados. Abre cada perfil desde Aplicaciones > Vorrel Profiles. Cada certificado "
                 "se cambiará reiniciando únicamente su perfil.",
    "waiting": "Preparando el cambio del perfil afectado. Si está confirmando una cita o guardando el "
               "justificante, esperamos a que termine.",
    "preauthorized": "Preautorización: 1 claves autorizadas para Chrome; 0 pendientes. Comprueba Cl@ve con un "
                     "certificado que aún no hubieras autorizado manualmente.",
    "ask password": "macOS pide la contraseña del llavero para dejar que Chrome use sin preguntar la clave de cada "
                    "certificado nuevo. Puedes introducirla para intentarlo con las claves pendientes. No se guardará. "
                    "Pulsa Intro para dejarlas pendientes.",
    "nothing to preauthorize": "Preautorización: no hay claves nuevas pendientes del asistente.",
}


class PanelUnavailable(Exception):
    """The panel could not start listening (the caller chooses another port)."""


def now():
    return time.monotonic()


def read_json(path):
    with open(path, "rb") as handle:
        return json.loads(handle.read())


def read_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


def json_lines(path):
    lines = []
    try:
        with open(path, "rb") as handle:
            for raw in handle:
                try:
                    lines.append(json.loads(raw))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return lines


def dig(value, *keys):
    for key in keys:
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            text = handle.read().decode(errors="replace")
        return text[text.rindex(")") + 2]
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


def become_subreaper():
    """Makes this process the reaper of orphans below it (the simulated open detaches Chrome),
    so that no simulated Chrome outlives the demo unnoticed and none stays a zombie."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


class Story:
    def __init__(self, args):
        self.agent = Path(args.agent).absolute()
        self.panel_program = Path(args.panel).absolute()
        self.sim_mac = Path(args.sim_mac).absolute()
        # As configured: the agent's build-time system root and CA file are these very paths.
        self.root = Path(args.system_root).absolute()
        self.panel_dir = Path(args.panel_dir).absolute()
        self.ca_file = Path(args.ca_file).absolute()
        self.port = args.port
        self.base = Path(os.path.realpath(tempfile.mkdtemp(prefix="vorrel-demo-")))
        self.home = self.base / "home"
        self.tmp = self.base / "tmp"
        self.support = self.home / SUPPORT
        self.chrome_root = self.home / CHROME
        self.isolated_root = self.support / "Chrome Profiles"
        self.config_path = self.support / "config.json"
        self.installed_copy = self.support / "vorrel-certificates"
        self.env = {"HOME": str(self.home), "TMPDIR": str(self.tmp), "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8"}
        self.panel = None
        self.control = None
        self.log_mark = 0
        self.chrome_mark = 0
        self.restart_answer = {"ready": False, "id": None}
        self.failures = []
        self.step_failures = []
        self.step_checks = 0
        self.certificates = {}
        self.reaping = threading.Event()
        self.reaper = None
        self.started = now()

    # --- output ------------------------------------------------------------------------------

    def say(self, text=""):
        print(text, flush=True)

    def heading(self, number, title, story):
        self.say()
        self.say(f"━━ Step {number} · {title} ━━")
        for line in story:
            self.say(f"   {line}")
        self.step_failures = []
        self.step_checks = 0

    def section(self, name, lines):
        lines = [line for line in lines if line is not None]
        if not lines:
            return
        self.say(f"  {name + ':':8}{lines[0]}")
        for line in lines[1:]:
            self.say(f"  {'':8}{line}")

    def names(self, text):
        """A text with the panel's profile ids and the long folders replaced by readable names."""
        text = str(text).replace(str(self.isolated_root), "~/…/Chrome Profiles")
        text = text.replace(str(self.support), "~/…/Vorrel Certificate Assistant")
        text = text.replace(str(self.chrome_root), "~/…/Google/Chrome")
        text = text.replace(str(self.home), "~")
        for profile in PROFILES:
            text = text.replace(profile, f"«{LABEL[profile]}»")
        return text

    def check(self, condition, claim, evidence=""):
        self.step_checks += 1
        if not condition:
            detail = self.names(claim) + (f" (found: {self.names(evidence)})" if evidence != "" else "")
            self.step_failures.append(detail)
        return bool(condition)

    def end_step(self, number, title, summary):
        if self.step_failures:
            self.say(f"  ✘ Step {number} did not do what it shows:")
            for failure in self.step_failures:
                self.say(f"      - {failure}")
            self.failures.append((number, title, list(self.step_failures)))
            return
        self.section("Agent", summary)
        self.say(f"  ✔ {self.step_checks} claims checked against the files, the panel's request log and "
                 f"Chrome's log")

    def sequence_check(self, actual, expected, same, show, claim):
        """Checks that `actual` is `expected` item for item; the evidence names the first difference."""
        for index in range(max(len(actual), len(expected))):
            if index >= len(actual) or index >= len(expected) or not same(actual[index], expected[index]):
                wanted = show(expected[index]) if index < len(expected) else "nothing more"
                found = show(actual[index]) if index < len(actual) else "nothing more"
                return self.check(False, claim, f"#{index + 1} should be {wanted}, is {found}")
        return self.check(True, claim)

    # --- the simulated Mac and the user's Chrome ---------------------------------------------

    def stop_leftovers(self):
        """Stops simulated applications a killed earlier demo left running under this system root."""
        applications = str(self.root / "Applications") + "/"
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                executable = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if executable.startswith(applications) and os.stat(f"/proc/{entry}").st_uid == os.getuid():
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def lay_out_mac(self):
        self.stop_leftovers()
        shutil.rmtree(self.root, ignore_errors=True)
        subprocess.run([str(self.sim_mac), str(self.root)], check=True)
        for path in (self.home, self.tmp):
            path.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.reaper = threading.Thread(target=self.reap, daemon=True)
        self.reaper.start()

    def reap(self):
        """Collects the simulated Chrome processes that became our children once they quit."""
        while not self.reaping.wait(0.05):
            for pid in self.chrome_pids():
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
                except OSError:
                    pass

    def chrome_events(self):
        return json_lines(self.root / "var/log/sim-chrome.jsonl")

    def chrome_pids(self):
        return [event["pid"] for event in self.chrome_events() if event.get("event") == "start"]

    def running_chromes(self):
        """{pid: arguments} of the simulated Chrome instances still running."""
        running = {}
        for event in self.chrome_events():
            if event.get("event") == "start" and alive(event["pid"]):
                running[event["pid"]] = event.get("arguments", [])
        return running

    def data_directory(self, arguments):
        for argument in arguments:
            if argument.startswith("--user-data-dir="):
                return argument[len("--user-data-dir="):]
        return str(self.chrome_root)

    def describe_instance(self, arguments):
        directory = self.data_directory(arguments)
        if directory == str(self.chrome_root):
            return "the default data directory (\"Personal\")"
        if directory.startswith(str(self.isolated_root) + "/"):
            return f"{LABEL.get(Path(directory).name, Path(directory).name)} in its own data directory"
        return self.names(directory)

    def make_chrome_files(self):
        """The user's Chrome before the agent: three profiles in the default data directory."""
        self.chrome_root.mkdir(parents=True)
        info_cache = {}
        for folder, name in CHROME_NAME.items():
            info_cache[folder] = {"active_time": 1797900192.327787, "avatar_icon": "chrome://theme/IDR_PROFILE_AVATAR_26",
                                  "is_using_default_name": False, "name": name, "user_name": ""}
        local_state = {
            "browser": {"enabled_labs_experiments": []},
            "os_crypt": {"portal": {"prev_init_success": True}},
            "profile": {"info_cache": info_cache, "last_active_profiles": ["Profile 1", "Profile 2"],
                        "last_used": "Profile 1", "profiles_order": ["Default", "Profile 1", "Profile 2"],
                        "profile_counts_reported": "13442373792189899"},
            "uninstall_metrics": {"installation_date2": "1797900191"},
        }
        (self.chrome_root / "Local State").write_text(json.dumps(local_state, indent=3))
        for folder, name in CHROME_NAME.items():
            exceptions = {"cookies": {}}
            if folder == "Profile 1":
                exceptions["auto_select_certificate"] = {ORIGINS[0]: EARLIER_RULE, UNRELATED_ORIGIN: UNRELATED_RULE}
            preferences = {
                "browser": {"has_seen_welcome_page": True},
                "profile": {"name": name, "exit_type": "Normal", "content_settings": {"exceptions": exceptions}},
                "sessions": {"event_log": [{"crashed": False, "time": "13442373795000000", "type": 0}]},
            }
            (self.chrome_root / folder).mkdir()
            (self.chrome_root / folder / "Preferences").write_text(json.dumps(preferences, indent=3))

    def open_chrome(self):
        """The user opens Chrome, as from the Dock: `open -a "Google Chrome"`."""
        subprocess.run([str(self.root / "usr/bin/open"), "-a", "Google Chrome"], check=True, env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = now() + 10
        while now() < deadline:
            running = self.running_chromes()
            if running:
                return next(iter(running))
            time.sleep(0.05)
        raise RuntimeError("the simulated Chrome did not start")

    def stop_chromes(self):
        for pid in set(self.chrome_pids()):
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        deadline = now() + 5
        for pid in set(self.chrome_pids()):
            while now() < deadline:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except OSError:
                    pass
                if not alive(pid):
                    break
                time.sleep(0.02)

    # --- the panel -----------------------------------------------------------------------------

    def start_panel(self, state):
        self.panel_dir.mkdir(parents=True, exist_ok=True)
        state_file = self.panel_dir / "state.json"
        port_file = self.panel_dir / "port"
        control_file = self.panel_dir / "control-port"
        for path in (port_file, control_file):
            path.unlink(missing_ok=True)
        descriptor = os.open(state_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as handle:
            json.dump(state, handle)
        errors = open(self.panel_dir / "panel.err", "wb")
        self.panel = subprocess.Popen(
            [str(self.panel_program), "--state", str(state_file), "--port-file", str(port_file), "--ca-file",
             str(self.ca_file), "--port", str(self.port), "--control-port-file", str(control_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        errors.close()
        deadline = now() + 15
        while not port_file.exists():
            if self.panel.poll() is not None or now() > deadline:
                message = (self.panel_dir / "panel.err").read_text(errors="replace").strip()
                if "cannot bind" in message:
                    raise PanelUnavailable(message)
                raise RuntimeError(message or "the test panel did not start")
            time.sleep(0.02)
        if int(port_file.read_text()) != self.port:
            raise RuntimeError("the test panel listens on another port than the configured one")
        self.control = f"http://127.0.0.1:{int(control_file.read_text())}"
        self.restart_answer = {"ready": dig(state, "restart", "ready") is True, "id": dig(state, "restart", "id")}

    def control_call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        # Straight to the loopback listener, whatever proxy the environment names.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            return json.loads(answer.read())

    def panel_state(self, state):
        self.control_call("PUT", "/state", state)
        if "restart" in state:
            self.restart_answer = {"ready": state["restart"].get("ready") is True, "id": state["restart"].get("id")}

    def stop_panel(self):
        if self.panel and self.panel.poll() is None:
            self.panel.send_signal(signal.SIGTERM)
            try:
                self.panel.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.panel.kill()
                self.panel.wait()

    def requests_since_mark(self):
        log = self.control_call("GET", "/log")
        new = log[self.log_mark:]
        self.log_mark = len(log)
        return new

    # --- running the agent ---------------------------------------------------------------------

    def launchd_program(self):
        """What launchd would run every 10 seconds: the sync agent's ProgramArguments."""
        with open(self.home / "Library/LaunchAgents/es.vorrel.certificates.plist", "rb") as handle:
            return plistlib.load(handle)["ProgramArguments"]

    def run_agent(self, arguments, typed=None, shown=None, program=None):
        command = [str(program or self.agent)] + arguments
        self.say(f"  $ {shown or ' '.join(['vorrel-certificates'] + arguments)}")
        started = now()
        result = subprocess.run(command, input=typed or "", env=self.env, cwd=str(self.home),
                                capture_output=True, text=True, timeout=120)
        elapsed = now() - started
        lines = result.stdout.splitlines()
        if not lines:
            self.say("    (prints nothing)")
        for line in lines:
            self.say(f"    │ {line}")
            if typed is not None and line == MESSAGES["code"]:
                self.say(f"    ⌨ {typed.strip()}   (typed by the operator)")
        for line in result.stderr.splitlines():
            self.say(f"    ! {line}")
        self.say(f"    (exit status {result.returncode}, {elapsed:.1f} s)")
        self.check(result.returncode == 0, f"`{' '.join(arguments)}` ends with status 0", result.returncode)
        self.check(result.stderr == "", f"`{' '.join(arguments)}` writes nothing to standard error", result.stderr)
        return lines

    # --- what the panel saw, what Chrome did ---------------------------------------------------

    def describe_request(self, request):
        method, path = request["method"], request["path"]
        try:
            body = json.loads(request["body"]) if request["body"] else None
        except ValueError:
            body = request["body"]
        text = f"{method} {path}"
        note = ""
        if path == "/enroll":
            text += f' {{"code": "{dig(body, "code")}"}}'
            note = "the token and the panel's profiles"
        elif path == "/report":
            text += (f" {LABEL.get(dig(body, 'profileId'), dig(body, 'profileId'))} {dig(body, 'certificateId')}: "
                     f"{dig(body, 'state')} / {dig(body, 'detailCode')}")
        elif path == "/restart":
            text += " " + compact(body)
            ready, restart = self.restart_answer["ready"], self.restart_answer["id"]
            note = f"ready, restart {restart}" if ready else "not ready (someone is working in Chrome)"
        elif path == "/released":
            text += (f" {LABEL.get(dig(body, 'profileId'), dig(body, 'profileId'))} {dig(body, 'certificateId')} "
                     f"(release token {dig(body, 'releaseToken')})")
        elif path.startswith("/bundle/"):
            certificate = path.rsplit("/", 1)[-1]
            note = f"the PKCS#12 of {self.certificates.get(certificate, {}).get('subjectCN', certificate)} and its pass phrase"
        elif path == "/plan":
            pass
        elif body not in (None, {}):
            text += " " + compact(body)
        text = self.names(text)
        return text + (f"  → panel: {note}" if note else "")

    def wire(self, expected):
        """Prints the requests the panel received since the last look and checks them against
        `expected`, a list of (method, path, body or None)."""
        requests = self.requests_since_mark()
        self.section("Wire", [self.describe_request(r) for r in requests] or ["(no request)"])
        actual = []
        for request in requests:
            try:
                body = json.loads(request["body"]) if request["body"] else None
            except ValueError:
                body = request["body"]
            actual.append((request["method"], request["path"], body))
        self.sequence_check(actual, expected, lambda a, e: a[0] == e[0] and a[1] == e[1] and (e[2] is None or a[2] == e[2]),
                            lambda r: f"{r[0]} {r[1]}" + (f" {compact(r[2])}" if r[2] else ""),
                            f"the panel received exactly these {len(expected)} requests, in this order")
        for request in requests:
            authorization = {k.lower(): v for k, v in request["headers"].items()}.get("authorization")
            if request["path"] == "/enroll":
                self.check(authorization is None, "the pairing request carries no token", "a token")
            else:
                self.check(authorization == f"Bearer {self.token}", f"{request['path']} carries the agent's token",
                           "another or no Authorization")
        return requests

    def chrome_since_mark(self):
        events = self.chrome_events()
        new = events[self.chrome_mark:]
        self.chrome_mark = len(events)
        return new

    def chrome_story(self, events):
        lines = []
        for event in events:
            if event.get("event") == "quit":
                lines.append(f"pid {event['pid']} quit (asked by the agent)")
            elif event.get("event") == "refused-quit":
                lines.append(f"pid {event['pid']} refused to quit")
            elif event.get("event") == "start":
                arguments = " ".join(self.names(a) for a in event.get("arguments", []))
                lines.append(f"pid {event['pid']} started for {self.describe_instance(event.get('arguments', []))}:")
                lines.append(f"    {arguments or '(no arguments)'}")
        return lines or ["(no start, no quit)"]

    def chrome_check(self, events, expected, claim):
        """Checks the simulated Chrome's events against (event, pid or None, arguments or None)."""
        def same(event, wanted):
            kind, pid, arguments = wanted
            return (event.get("event") == kind and (pid is None or event.get("pid") == pid)
                    and (arguments is None or event.get("arguments") == arguments))

        def show(item):
            if isinstance(item, dict):
                return f"{item.get('event')} of pid {item.get('pid')} " + " ".join(item.get("arguments", []))
            kind, pid, arguments = item
            return f"{kind}" + (f" of pid {pid}" if pid else "") + (" " + " ".join(arguments) if arguments else "")
        return self.sequence_check(events, expected, same, show, claim)

    def running_story(self):
        running = self.running_chromes()
        if not running:
            return ["nothing running"]
        return [f"pid {pid} runs on {self.describe_instance(arguments)}" for pid, arguments in running.items()]

    # --- disk views ----------------------------------------------------------------------------

    def config(self):
        return read_json(self.config_path)

    def rules(self, preferences_path):
        return dig(read_json(preferences_path), "profile", "content_settings", "exceptions",
                   "auto_select_certificate") or {}

    def describe_rule(self, rule):
        if rule is None:
            return "no rule"
        filters = dig(rule, "setting", "filters") or []
        if len(filters) != 1:
            return compact(rule)
        return f"selects \"{dig(filters[0], 'SUBJECT', 'CN')}\" (issuer \"{dig(filters[0], 'ISSUER', 'CN')}\")"

    def separated_preferences(self, profile):
        return self.isolated_root / profile / FOLDER[profile] / "Preferences"

    def keychain(self):
        """[(fingerprint, subject CN, issuer CN, key file present, access object)] in import order."""
        folder = self.home / KEYCHAIN
        items = []
        if not folder.is_dir():
            return items
        for path in folder.glob("certificate-*.json"):
            record = read_json(path)
            der = base64.b64decode(record["der"])
            fingerprint = hashlib.sha256(der).hexdigest()
            subject, issuer = self.common_names(der)
            key = folder / f"key-{record.get('key')}.json"
            access = read_json(key).get("access") if key.exists() else None
            items.append((record.get("sequence", 0), fingerprint, subject, issuer,
                          (folder / f"key-{record.get('key')}.p8").exists(), access))
        items.sort()
        return [item[1:] for item in items]

    def common_names(self, der):
        try:
            result = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-issuer",
                                     "-nameopt", "multiline,utf8,-esc_msb"], input=der, capture_output=True, timeout=10)
            names, current = {}, None
            for line in result.stdout.decode(errors="replace").splitlines():
                if not line.startswith(" "):
                    current = line.split("=", 1)[0].strip()
                elif line.strip().startswith("commonName") and current:
                    names[current] = line.split("=", 1)[1].strip()
            return names.get("subject"), names.get("issuer")
        except (OSError, subprocess.SubprocessError):
            return None, None

    def key_access(self, access):
        """(partition identifiers, identity data of the applications that may sign) of a key."""
        partitions, signers = [], []
        for entry in (access or {}).get("entries", []):
            authorizations = entry.get("authorizations", [])
            if PARTITION_ENTRY in authorizations:
                try:
                    partitions += plistlib.loads(bytes.fromhex(entry.get("description", ""))).get("Partitions", [])
                except (ValueError, plistlib.InvalidFileException, AttributeError):
                    partitions.append("(unreadable)")
            if SIGN_ENTRY in authorizations:
                signers += [self.application_name(data) for data in entry.get("applications") or []]
        return partitions, signers

    @staticmethod
    def application_name(data):
        """The readable part of an application's identity data in the stand-in (Base64 text)."""
        try:
            text = base64.b64decode(str(data), validate=True).decode()
            return text.split(":", 1)[1] if text.startswith("vorrel-sim-application:") else text
        except (ValueError, UnicodeDecodeError):
            return str(data)

    def describe_access(self, access):
        """Who may use a private key without a prompt, from the keychain stand-in's access object."""
        if not isinstance(access, dict):
            return "no access object"
        partitions, signers = self.key_access(access)
        named = []
        for partition in partitions:
            if partition == "teamid:EQHXZ8M8AV":
                named.append(f"{partition} (Google Chrome)")
            elif partition.startswith("cdhash:"):
                named.append(f"{partition[:19]}… (the agent)")
            else:
                named.append(partition)
        return (f"the key may sign for: {'; '.join(signers) or 'nobody'}; partitions: {', '.join(named) or 'none'}")

    def files_fingerprint(self, root):
        """{relative path: sha256} of every file under root, to tell what a step changed."""
        result = {}
        for directory, _, files in os.walk(root):
            for name in files:
                path = Path(directory) / name
                if path.is_symlink():
                    continue
                result[str(path.relative_to(root))] = hashlib.sha256(read_bytes(path)).hexdigest()
        return result

    # --- the steps -------------------------------------------------------------------------------

    def prologue(self):
        self.say("Vorrel Certificate Assistant · demo: the agent's whole job, on this machine")
        self.say(f"   A throwaway home:  {self.home}  (shown as ~; ~/… is ~/Library/Application Support)")
        self.say(f"   A simulated Mac:   {self.root}")
        self.say("                      Google Chrome.app (a simulated Chrome), /usr/bin/open, /bin/launchctl")
        self.say(f"   The test panel:    https://127.0.0.1:{self.port}/api/vorrel-original/certificate-agent")
        self.say("   launchd is simulated too: it records what is loaded and runs nothing, so the demo runs")
        self.say("   each pass of the agent itself, as launchd would every 10 seconds.")
        self.token = "tok-" + secrets.token_hex(16)
        state = {
            "enrollments": {PAIRING_CODE: {"token": self.token, "id": AGENT_ID, "profiles": [
                {"id": P1, "label": LABEL[P1], "machine": MACHINE}, {"id": P2, "label": LABEL[P2], "machine": MACHINE}]}},
            "plan": {"assignments": [], "releases": []},
            "restart": {"ready": False, "id": RESTART["separation"]},
        }
        self.lay_out_mac()
        self.make_chrome_files()
        self.start_panel(state)
        self.original_chrome = self.files_fingerprint(self.chrome_root)
        self.original_local_state = read_bytes(self.chrome_root / "Local State")
        self.original_preferences = {p: read_bytes(self.chrome_root / FOLDER[p] / "Preferences") for p in PROFILES}
        self.first_chrome = self.open_chrome()
        self.chrome_since_mark()

    def gateway_story(self, label, preferences_path):
        """What Chrome will do on the two gateways, from the rules in a profile's Preferences."""
        rules = self.rules(preferences_path)
        lines = []
        for origin in ORIGINS:
            host = origin.split("://", 1)[1].split(":", 1)[0]
            rule = rules.get(origin)
            if rule is None:
                lines.append(f"{label} on {host}: no rule, Chrome asks which certificate to use")
            else:
                lines.append(f"{label} on {host}: {self.describe_rule(rule)} without asking")
        return lines

    def step_pairing(self):
        number, title = 1, "Pairing: the operator types the code made in the panel"
        self.heading(number, title, [
            f"Panel:  made the pairing code {PAIRING_CODE} for \"{MACHINE}\" with the profiles \"Perfil 1\" and",
            "        \"Perfil 2\"; it allows no Chrome restart yet (someone is working in Chrome).",
            "Chrome: runs on its default data directory with the profiles \"Personal\", \"1\" and \"2\";",
            f"        \"1\" holds a certificate rule of the user's own for {ORIGINS[0]}.",
        ])
        lines = self.run_agent(["setup"], typed=PAIRING_CODE + "\n",
                               shown=f"printf '{PAIRING_CODE}\\n' | vorrel-certificates setup")
        for key in ("pairing", "code", "automatic", "autostart", "paired", "separation waits"):
            self.check(MESSAGES[key] in lines, f"the agent prints \"{MESSAGES[key]}\"")
        for profile in PROFILES:
            self.check(f"Perfil remoto: {MACHINE} · {LABEL[profile]}" in lines
                       and f"Vinculado automáticamente a Chrome: {CHROME_NAME[FOLDER[profile]]}" in lines,
                       f"{LABEL[profile]} is tied automatically to Chrome's profile \"{CHROME_NAME[FOLDER[profile]]}\"")
        self.check(not any(line.startswith("Número del perfil") for line in lines), "no profile number is asked for")

        self.wire([("POST", "/enroll", {"code": PAIRING_CODE}), ("POST", "/restart", {"scope": "migration"})])

        config = self.config()
        mapping = config.get("mapping") if isinstance(config.get("mapping"), dict) else {}
        self.check(mode_of(self.config_path) == 0o600, "config.json has mode 600", oct(mode_of(self.config_path)))
        self.check(mapping == {p: FOLDER[p] for p in PROFILES}, "the ties are recorded in the mapping", mapping)
        self.check(config.get("token") == self.token, "the panel's token is kept in config.json")
        self.check(config.get("agentId") == AGENT_ID, "the panel's id of this Mac is recorded", config.get("agentId"))
        self.check(config.get("isolationRequested") is True and "isolationVersion" not in config,
                   "the separation is requested and not done",
                   compact({k: config.get(k) for k in ("isolationRequested", "isolationVersion")}))
        self.check(config.get("chromeRestartMode") == "migration" and "chromeRestartId" not in config,
                   "a separation restart is asked for, none is under way")
        sync_plist = self.home / "Library/LaunchAgents/es.vorrel.certificates.plist"
        login_plist = self.home / "Library/LaunchAgents/es.vorrel.profiles.startup.plist"
        sync_agent = plistlib.loads(read_bytes(sync_plist))
        login_agent = plistlib.loads(read_bytes(login_plist))
        self.check(sync_agent == {"Label": "es.vorrel.certificates", "ProgramArguments": [str(self.installed_copy), "sync"],
                                  "RunAtLoad": True, "StartInterval": 10, "ProcessType": "Background"},
                   "the sync agent runs the installed copy's \"sync\" every 10 seconds", sync_agent)
        self.check(login_agent == {"Label": "es.vorrel.profiles.startup",
                                   "ProgramArguments": [str(self.installed_copy), "open-profiles"],
                                   "RunAtLoad": True, "LimitLoadToSessionType": "Aqua"},
                   "the login agent runs the installed copy's \"open-profiles\"", login_agent)
        self.check(self.installed_copy.exists() and read_bytes(self.installed_copy) == read_bytes(self.agent)
                   and mode_of(self.installed_copy) == 0o700, "the installed copy is the agent itself, mode 700")
        domain = f"gui/{os.getuid()}"
        launchd = read_json(self.root / "var/db/launchd.json")
        self.check(launchd.get(domain) == {"es.vorrel.certificates": str(sync_plist),
                                           "es.vorrel.profiles.startup": str(login_plist)},
                   f"launchd ({domain}) has both agents loaded", launchd)
        calls = json_lines(self.root / "var/log/launchctl.jsonl")
        self.check([c.get("arguments") for c in calls] == [
            ["bootout", domain, str(sync_plist)], ["bootstrap", domain, str(sync_plist)],
            ["bootout", domain, str(login_plist)], ["bootstrap", domain, str(login_plist)]]
            and all(c.get("status") == 0 for c in calls if c["arguments"][0] == "bootstrap"),
            "launchctl unloaded and loaded each agent, both loads succeeded", calls)
        self.check(self.files_fingerprint(self.chrome_root) == self.original_chrome,
                   "no Chrome file changed while Chrome runs")
        self.section("Disk", [
            "config.json (mode 600): the panel's token, the ties " + ", ".join(
                f"{LABEL[p]} → \"{mapping.get(p)}\"" for p in PROFILES),
            f"{'':24}isolationRequested, chromeRestartMode \"migration\"",
            f"~/…/Vorrel Certificate Assistant/vorrel-certificates: the installed copy "
            f"(mode {oct(mode_of(self.installed_copy))[2:]})",
            "~/Library/LaunchAgents: es.vorrel.certificates.plist (sync every 10 s),",
            f"{'':23}es.vorrel.profiles.startup.plist (open-profiles at login)",
            f"launchd {domain}: " + " and ".join(sorted(launchd.get(domain, {}))) + " loaded "
            f"({len(calls)} launchctl calls: bootout, bootstrap for each)",
            "Chrome's files: unchanged",
        ])
        self.check(list(self.running_chromes()) == [self.first_chrome], "Chrome keeps running, untouched",
                   self.running_story())
        self.check(self.chrome_since_mark() == [], "Chrome was neither quit nor started")
        self.section("Chrome", self.running_story() + ["left alone: the separation waits for the panel's go-ahead"])
        self.end_step(number, title, [
            "tied both panel profiles to Chrome profiles by their numbers, without asking;",
            "installed its copy and the two launchd agents; its first pass asked the panel to",
            "close Chrome for the separation, heard \"not yet\", and changed nothing in Chrome.",
        ])

    def step_separation(self):
        number, title = 2, "Separation: each profile gets a Chrome data directory of its own"
        restart = RESTART["separation"]
        self.heading(number, title, [
            "The agent separates the profiles before it installs anything, so that a later certificate",
            "change restarts only the profile concerned.",
            f"Panel:  the work in Chrome is saved; Chrome may close now (restart {restart}).",
        ])
        self.panel_state({"restart": {"ready": True, "id": restart}})
        lines = self.run_agent(["check"])
        self.check(MESSAGES["separated"] in lines, f"the agent prints \"{MESSAGES['separated']}\"")
        self.wire([("POST", "/restart", {"scope": "migration"}), ("POST", f"/restart/{restart}/closing", {}),
                   ("POST", f"/restart/{restart}/finished", {}), ("GET", "/plan", None), ("GET", "/plan", None)])

        config = self.config()
        self.check(config.get("isolationVersion") == 1 and not any(
            k in config for k in ("isolationMoving", "chromeRestartMode", "chromeRestartId", "chromeRestartProfile")),
            "the record says: separated, no restart under way",
            compact({k: config.get(k) for k in ("isolationVersion", "isolationMoving", "chromeRestartMode",
                                                  "chromeRestartId")}))
        self.check(config.get("profileNames") == {p: CHROME_NAME[FOLDER[p]] for p in PROFILES},
                   "the display names are kept for the launchers", config.get("profileNames"))
        shared = read_json(self.chrome_root / "Local State")
        left = sorted(dig(shared, "profile", "info_cache") or {})
        self.check(left == ["Default"] and (self.chrome_root / "Default").is_dir()
                   and not any((self.chrome_root / FOLDER[p]).exists() for p in PROFILES),
                   "only \"Personal\" (Default) stays in the default data directory", left)
        self.check(shared.get("os_crypt") == {"portal": {"prev_init_success": True}},
                   "the rest of the shared Local State is kept")
        disk = [f"default data directory: only {', '.join(left)} (\"Personal\") is left in its Local State"]
        for profile in PROFILES:
            directory = self.isolated_root / profile
            own = read_json(directory / "Local State") if (directory / "Local State").exists() else {}
            moved = directory / FOLDER[profile] / "Preferences"
            self.check(moved.exists() and read_bytes(moved) == self.original_preferences[profile],
                       f"{LABEL[profile]}'s profile folder moved whole (Preferences byte for byte)")
            self.check(sorted(dig(own, "profile", "info_cache") or {}) == [FOLDER[profile]]
                       and dig(own, "profile", "last_used") == FOLDER[profile],
                       f"{LABEL[profile]}'s own Local State lists only \"{FOLDER[profile]}\"", own.get("profile"))
            self.check(mode_of(directory) == 0o700, f"{LABEL[profile]}'s data directory has mode 700")
            name = CHROME_NAME[FOLDER[profile]]
            launcher = self.home / "Applications/Vorrel Profiles" / f"Vorrel · {name}.app"
            script = launcher / "Contents/MacOS/launch"
            expected_script = f"#!/bin/sh\nexec '{self.installed_copy}' open-profile '{profile}'\n"
            self.check(script.exists() and script.read_text() == expected_script and mode_of(script) == 0o700,
                       f"the launcher of {LABEL[profile]} runs `open-profile` of the installed copy",
                       script.read_text() if script.exists() else "no launcher")
            info = plistlib.loads(read_bytes(launcher / "Contents/Info.plist")) if launcher.exists() else {}
            self.check(info.get("CFBundleIdentifier") == f"es.vorrel.profile.{profile}",
                       f"the launcher of {LABEL[profile]} has its bundle identifier", info)
            disk.append(f"~/…/Vorrel Certificate Assistant/Chrome Profiles/{self.names(profile)}/: \"{FOLDER[profile]}\" "
                        f"moved in, with a Local State of its own")
            disk.append(f"~/Applications/Vorrel Profiles/Vorrel · {name}.app runs: "
                        f"{self.names(expected_script.splitlines()[1])}")
        journal = self.support / "profile-migration-backup.json"
        record = read_json(journal) if journal.exists() else {}
        self.check(record.get("mapping") == {p: FOLDER[p] for p in PROFILES}, "the recovery journal holds the mapping")
        # Chrome rewrites its Local State when it quits (times, its clean-exit flag): the journal
        # holds it as Chrome left it, with every profile and name of the initial one.
        def profiles_of(data):
            try:
                cache = dig(json.loads(data), "profile", "info_cache") or {}
            except ValueError:
                return None
            return sorted((folder, (entry or {}).get("name")) for folder, entry in cache.items())
        original = getattr(self.original_local_state, "data", self.original_local_state)
        self.check(profiles_of(base64.b64decode(record.get("localState", ""))) == profiles_of(original),
                   "the recovery journal holds the initial Local State, as Chrome left it at its quit")
        disk.append("profile-migration-backup.json: the recovery journal (the mapping, the initial Local State)")
        disk.append("config.json: isolationVersion 1, profileNames " + self.names(compact(config.get("profileNames"))))
        self.section("Disk", disk)

        events = self.chrome_since_mark()
        self.section("Chrome", self.chrome_story(events))
        expected = [("quit", self.first_chrome, None)] + [
            ("start", None, [f"--user-data-dir={self.isolated_root / p}", f"--profile-directory={FOLDER[p]}",
                             "--restore-last-session"]) for p in PROFILES] + [
            ("start", None, [f"--user-data-dir={self.chrome_root}", "--restore-last-session"])]
        self.chrome_check(events, expected, "Chrome quit once, then each profile reopened in its own data directory "
                          "and \"Personal\" in the default one, all with --restore-last-session")
        running = self.running_chromes()
        self.instance = {}
        for pid, arguments in running.items():
            for profile in PROFILES:
                if self.data_directory(arguments) == str(self.isolated_root / profile):
                    self.instance[profile] = pid
            if self.data_directory(arguments) == str(self.chrome_root):
                self.instance["default"] = pid
        self.check(len(running) == 3 and len(self.instance) == 3, "three Chrome instances run", self.running_story())
        self.end_step(number, title, [
            "got the panel's go-ahead, quit Chrome, moved \"1\" and \"2\" into data directories of",
            "their own with a recovery journal, made one launcher each, reopened every profile with",
            "its last session and told the panel the restart is finished; the plan was still empty.",
        ])

    def step_waiting(self):
        number, title = 3, "Certificates assigned while people work in Chrome: the agent waits"
        restart = RESTART["waiting"]
        self.heading(number, title, [
            f"Panel:  assigns \"{SUBJECT[P1]}\" to Perfil 1 and \"{SUBJECT[P2]}\" to Perfil 2,",
            "        and answers \"not yet\" to restarts (an appointment is being confirmed).",
        ])
        bundles = [{"profileId": p, "certificateId": CERTIFICATE[p], "subjectCN": SUBJECT[p],
                    "password": "demo-" + secrets.token_hex(6)} for p in PROFILES]
        plan = {"assignments": [{"profile_id": p, "certificate_id": CERTIFICATE[p], "fingerprint": "auto"}
                                for p in PROFILES], "releases": []}
        self.panel_state({"bundles": bundles, "plan": plan, "restart": {"ready": False, "id": restart}})
        self.certificates = self.control_call("GET", "/certificates")
        before = self.files_fingerprint(self.home)
        expected = []
        for profile in PROFILES:
            expected += [("GET", "/plan", None),
                         ("POST", "/report", {"profileId": profile, "certificateId": CERTIFICATE[profile],
                                              "state": "pending_mac", "detailCode": "waiting_chrome"}),
                         ("POST", "/restart", {"scope": "profile", "profileIds": [profile]})]
        self.say("  launchd's periodic pass, as its sync agent says (ProgramArguments):")
        program = self.launchd_program()
        self.run_agent(program[1:], program=program[0],
                       shown=self.names(" ".join(f"'{a}'" if " " in a else a for a in program)))
        self.wire(expected)
        self.say("  The operator opens Comprobar (an interactive pass):")
        lines = self.run_agent(["check"])
        self.check(lines.count(MESSAGES["waiting"]) == 2, f"the agent prints \"{MESSAGES['waiting']}\" once per profile",
                   lines)
        self.wire(expected)
        after = self.files_fingerprint(self.home)
        changed = sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))
        self.check(changed == [], "nothing changed on disk: no certificate, no rule, no record change", changed)
        keychain = self.keychain()
        self.check(keychain == [], "the keychain holds no certificate yet", [item[1] for item in keychain])
        self.section("Disk", [f"{len(changed)} files changed; the keychain holds {len(keychain)} certificates"])
        events = self.chrome_since_mark()
        self.check(events == [] and len(self.running_chromes()) == 3, "Chrome was neither quit nor started",
                   self.chrome_story(events))
        self.section("Chrome", self.chrome_story(events) + [f"{len(self.running_chromes())} instances keep running"])
        self.end_step(number, title, [
            "told the panel each assignment waits for Chrome (pending_mac) and asked for a restart",
            "of that one profile; the panel said not yet, so nothing was closed or changed. Every",
            "later pass asks again.",
        ])

    def step_installation(self):
        number, title = 4, "The panel says go: one profile at a time is restarted with its certificate"
        restart = RESTART["certificates"]
        self.heading(number, title, [f"Panel:  the appointment is done; restarts may go ahead (restart {restart})."])
        self.panel_state({"restart": {"ready": True, "id": restart}})
        # launchd's periodic pass installs: in the background nobody can be asked for the keychain
        # password, and on a Mac a new key's partition list is the agent's own until Chrome's is
        # written with it, so the keys are left needing attention (checked on disk below).
        self.say("  launchd's periodic pass, as its sync agent says (ProgramArguments):")
        program = self.launchd_program()
        lines = self.run_agent(program[1:], program=program[0],
                               shown=self.names(" ".join(f"'{a}'" if " " in a else a for a in program)))
        self.check(lines == [], "the background pass prints nothing", lines)
        expected = []
        for profile in PROFILES:
            assignment = {"profileId": profile, "certificateId": CERTIFICATE[profile]}
            expected += [("GET", "/plan", None),
                         ("POST", "/report", dict(assignment, state="pending_mac", detailCode="waiting_chrome")),
                         ("POST", "/restart", {"scope": "profile", "profileIds": [profile]}),
                         ("GET", f"/bundle/{profile}/{CERTIFICATE[profile]}", None),
                         ("POST", f"/restart/{restart}/closing", {}),
                         ("GET", "/plan", None),
                         ("POST", "/report", dict(assignment, state="installed", detailCode="installed_verified")),
                         ("POST", f"/restart/{restart}/finished", {})]
        self.wire(expected)

        config = self.config()
        fingerprints = {p: self.certificates.get(CERTIFICATE[p], {}).get("fingerprint") for p in PROFILES}
        issuer = {p: self.certificates.get(CERTIFICATE[p], {}).get("issuerCN") for p in PROFILES}
        disk = []
        for profile in PROFILES:
            rules = self.rules(self.separated_preferences(profile))
            agent_rule = {"setting": {"filters": [{"SUBJECT": {"CN": SUBJECT[profile]}, "ISSUER": {"CN": issuer[profile]}}]}}
            self.check(all(rules.get(origin) == agent_rule for origin in ORIGINS),
                       f"{LABEL[profile]}'s Preferences select \"{SUBJECT[profile]}\" on both gateways", rules)
            if profile == P1:
                self.check(rules.get(UNRELATED_ORIGIN) == UNRELATED_RULE, "the user's rule for another site stays")
            preferences = read_json(self.separated_preferences(profile))
            self.check(dig(preferences, "sessions", "event_log") is not None and dig(preferences, "profile", "name")
                       == CHROME_NAME[FOLDER[profile]], f"the rest of {LABEL[profile]}'s Preferences is kept")
            disk.append(f"Preferences of {LABEL[profile]} (…/Chrome Profiles/{self.names(profile)}/{FOLDER[profile]}):")
            for origin in ORIGINS:
                disk.append(f"  {origin}  {self.describe_rule(rules.get(origin))}")
        keychain = self.keychain()
        present = {item[0]: item for item in keychain}
        for profile in PROFILES:
            item = present.get(fingerprints[profile])
            self.check(item is not None and item[1] == SUBJECT[profile] and item[3],
                       f"the keychain holds the identity \"{SUBJECT[profile]}\" with its private key",
                       [i[:2] for i in keychain])
        self.check(len(keychain) == 2, "the keychain holds exactly these two identities", len(keychain))
        disk.append(f"keychain stand-in (~/{KEYCHAIN}):")
        for fingerprint, subject, issuer_name, has_key, access in keychain:
            disk.append(f"  SHA-256 {fingerprint[:16]}… \"{subject}\" issued by \"{issuer_name}\", "
                        f"{'with its private key' if has_key else 'WITHOUT its private key'}")
            disk.append(f"    {self.describe_access(access)}")
            self.check("com.google.Chrome/EQHXZ8M8AV" in self.key_access(access)[1],
                       f"Google Chrome may sign with the key of \"{subject}\"", self.describe_access(access))
            self.check(CHROME_PARTITION not in self.key_access(access)[0] and len(self.key_access(access)[0]) == 1,
                       f"the key of \"{subject}\" has the agent's partition only, as securityd gives an imported key",
                       self.describe_access(access))
        self.check(config.get("installed") == {p: CERTIFICATE[p] for p in PROFILES},
                   "both assignments are recorded as installed", config.get("installed"))
        self.check(sorted(config.get("ownedCertificates", [])) == sorted(fingerprints.values()),
                   "the agent owns exactly the certificates it imported", config.get("ownedCertificates"))
        self.check(not config.get("chromeAuthorizations"), "no key is recorded as authorized for Chrome yet",
                   config.get("chromeAuthorizations"))
        self.check(sorted(config.get("authorizationNeedsAttention", [])) == sorted(fingerprints.values()),
                   "both keys wait for the keychain password", config.get("authorizationNeedsAttention"))
        self.check(dig(config, "previousOriginRules", "Profile 1") == {ORIGINS[0]: EARLIER_RULE, ORIGINS[1]: None},
                   "the rules \"1\" had before the agent are kept for a later release",
                   dig(config, "previousOriginRules", "Profile 1"))
        self.check("chromeRestartId" not in config and "chromeRestartProfile" not in config, "no restart is left open")
        disk.append("config.json: installed " + self.names(compact(config.get("installed"))) +
                    ", the earlier rule of \"1\" kept in previousOriginRules")
        self.section("Disk", disk)

        events = self.chrome_since_mark()
        self.section("Chrome", self.chrome_story(events))
        expected_events = []
        for profile in PROFILES:
            expected_events += [("quit", self.instance[profile], None),
                                ("start", None, [f"--user-data-dir={self.isolated_root / profile}",
                                                 f"--profile-directory={FOLDER[profile]}", "--restore-last-session"])]
        self.chrome_check(events, expected_events, "each profile's Chrome was quit and reopened on its own, with "
                          "--restore-last-session, one after the other")
        self.check(alive(self.instance["default"]), "\"Personal\" in the default data directory was never touched")
        for pid, arguments in self.running_chromes().items():
            for profile in PROFILES:
                if self.data_directory(arguments) == str(self.isolated_root / profile):
                    self.instance[profile] = pid
        will = []
        for profile in PROFILES:
            will += self.gateway_story(LABEL[profile], self.separated_preferences(profile))
        self.section("Chrome", ["will now choose these certificates in Cl@ve (macOS asks once for each key until "
                                "the keychain password is given):"] + [f"  {line}" for line in will])
        self.end_step(number, title, [
            "for each profile in turn: reported it pending, got the go-ahead, quit only that profile's",
            "Chrome, fetched and imported its PKCS#12, wrote its rules, confirmed the plan, reported it",
            "installed and reopened that profile with its last session; the keys wait for the password.",
        ])

    def step_authorization(self):
        number, title = 5, "Comprobar once with the keychain password: Chrome may use the new keys"
        self.heading(number, title, [
            "Person: quits Chrome, opens Comprobar.command once after the new certificates and gives the",
            "        keychain password when macOS asks for it (once per profile's pass; it is never stored),",
            "        then opens the profiles again.",
        ])
        # The keys are changed only while Chrome is closed: the person quits it first.
        self.stop_chromes()
        self.check(not self.running_chromes(), "Chrome is closed before Comprobar runs", self.running_story())
        before = self.files_fingerprint(self.home)
        typed = (KEYCHAIN_PASSWORD + "\n") * len(PROFILES)
        lines = self.run_agent(["check"], typed=typed, shown="vorrel-certificates check   (keychain password typed "
                               "on standard input)")
        self.check(sum(MESSAGES["ask password"] in line for line in lines) == len(PROFILES),
                   f"the agent asks \"{MESSAGES['ask password']}\" per pending key", lines)
        self.check(sum(line.endswith(MESSAGES["preauthorized"]) for line in lines) == len(PROFILES),
                   f"the agent prints \"{MESSAGES['preauthorized']}\" per profile", lines)
        self.check(not any(KEYCHAIN_PASSWORD in line for line in lines), "the password is never printed", lines)
        expected = []
        for profile in PROFILES:
            expected += [("GET", "/plan", None),
                         ("POST", "/report", {"profileId": profile, "certificateId": CERTIFICATE[profile],
                                              "state": "installed", "detailCode": "installed_verified"})]
        self.wire(expected)
        config = self.config()
        fingerprints = {p: self.certificates.get(CERTIFICATE[p], {}).get("fingerprint") for p in PROFILES}
        self.check(config.get("chromeAuthorizations") == {fingerprints[p]: 1 for p in PROFILES},
                   "Chrome's access to both keys is granted and verified", config.get("chromeAuthorizations"))
        self.check(not config.get("authorizationNeedsAttention"), "no key needs attention any more",
                   config.get("authorizationNeedsAttention"))
        disk = ["keychain stand-in:"]
        for fingerprint, subject, _, _, access in self.keychain():
            partitions = self.key_access(access)[0]
            self.check(CHROME_PARTITION in partitions and len(partitions) == 2,
                       f"the key of \"{subject}\" lists the agent's partition and Chrome's", self.describe_access(access))
            disk.append(f"  \"{subject}\": {self.describe_access(access)}")
        changed = sorted(path for path, digest in self.files_fingerprint(self.home).items() if before.get(path) != digest)
        for path in changed:
            if path.startswith(KEYCHAIN) and path.endswith(".p8"):
                continue
            try:
                self.check(KEYCHAIN_PASSWORD.encode() not in (self.home / path).read_bytes(),
                           f"the password is in no file it wrote ({path})")
            except OSError:
                pass
        disk.append("config.json: chromeAuthorizations " + self.names(compact(config.get("chromeAuthorizations"))))
        self.section("Disk", disk)

        # The person opens Chrome again from the Dock ("Personal") and the profiles, as the login
        # agent does.
        self.open_chrome()
        self.run_agent(["open-profiles"], program=self.installed_copy,
                       shown="…/Vorrel Certificate Assistant/vorrel-certificates open-profiles   (as at login)")
        deadline = now() + 10
        while len(self.running_chromes()) < 3 and now() < deadline:
            time.sleep(0.05)
        self.instance = {}
        for pid, arguments in self.running_chromes().items():
            for profile in PROFILES:
                if self.data_directory(arguments) == str(self.isolated_root / profile):
                    self.instance[profile] = pid
            if self.data_directory(arguments) == str(self.chrome_root):
                self.instance["default"] = pid
        self.check(len(self.instance) == 3, "the three Chrome instances run again", self.running_story())
        self.section("Chrome", self.chrome_story(self.chrome_since_mark()))
        self.end_step(number, title, [
            "asked for the keychain password, added Chrome's partition to each new key with it, verified",
            "the keys and recorded them as authorized; from now on Chrome signs in without a prompt.",
        ])

    def step_release(self):
        number, title = 6, "Release: Perfil 1 gives its certificate back"
        restart = RESTART["release"]
        self.heading(number, title, [
            f"Panel:  releases \"{SUBJECT[P1]}\" from Perfil 1 (release token {RELEASE_TOKEN});",
            f"        Perfil 2 keeps its certificate; restarts may go ahead (restart {restart}).",
        ])
        plan = {"assignments": [{"profile_id": P2, "certificate_id": CERTIFICATE[P2], "fingerprint": "auto"}],
                "releases": [{"profile_id": P1, "certificate_id": CERTIFICATE[P1], "fingerprint": "auto",
                              "release_token": RELEASE_TOKEN, "subject_cn": "auto", "issuer_cn": "auto"}]}
        self.panel_state({"plan": plan, "restart": {"ready": True, "id": restart}})
        lines = self.run_agent(["check"])
        self.check(MESSAGES["nothing to preauthorize"] in lines, "Perfil 2's key needs no new authorization", lines)
        self.wire([("GET", "/plan", None),
                   ("POST", "/restart", {"scope": "profile", "profileIds": [P1]}),
                   ("POST", f"/restart/{restart}/closing", {}),
                   ("POST", "/released", {"profileId": P1, "certificateId": CERTIFICATE[P1],
                                          "releaseToken": RELEASE_TOKEN}),
                   ("POST", f"/restart/{restart}/finished", {}),
                   ("GET", "/plan", None),
                   ("POST", "/report", {"profileId": P2, "certificateId": CERTIFICATE[P2], "state": "installed",
                                        "detailCode": "installed_verified"})])
        fingerprints = {p: self.certificates.get(CERTIFICATE[p], {}).get("fingerprint") for p in PROFILES}
        keychain = self.keychain()
        present = [item[0] for item in keychain]
        self.check(fingerprints[P1] not in present, f"\"{SUBJECT[P1]}\" is gone from the keychain", present)
        self.check(fingerprints[P2] in present, f"\"{SUBJECT[P2]}\" stays in the keychain", present)
        rules = self.rules(self.separated_preferences(P1))
        self.check(rules.get(ORIGINS[0]) == EARLIER_RULE, f"\"1\" has its own earlier rule back for {ORIGINS[0]}",
                   rules.get(ORIGINS[0]))
        self.check(ORIGINS[1] not in rules, f"the agent's rule for {ORIGINS[1]} is removed (there was none before)",
                   rules.get(ORIGINS[1]))
        self.check(rules.get(UNRELATED_ORIGIN) == UNRELATED_RULE, "the user's rule for another site stays")
        issuer2 = self.certificates.get(CERTIFICATE[P2], {}).get("issuerCN")
        rules2 = self.rules(self.separated_preferences(P2))
        self.check(all(dig(rules2.get(o), "setting", "filters") == [{"SUBJECT": {"CN": SUBJECT[P2]},
                                                                      "ISSUER": {"CN": issuer2}}] for o in ORIGINS),
                   "Perfil 2's rules stay", rules2)
        config = self.config()
        self.check(config.get("installed") == {P2: CERTIFICATE[P2]}
                   and config.get("profileFingerprints") == {P2: fingerprints[P2]}
                   and config.get("ownedCertificates") == [fingerprints[P2]],
                   "the record forgets Perfil 1's certificate",
                   compact({k: config.get(k) for k in ("installed", "profileFingerprints", "ownedCertificates")}))
        self.section("Disk", [
            f"keychain stand-in: {len(keychain)} {'identity' if len(keychain) == 1 else 'identities'} left: "
            + ", ".join(f"\"{item[1]}\"" for item in keychain),
            "Preferences of Perfil 1:",
        ] + [f"  {origin}  {self.describe_rule(rules.get(origin))}" for origin in ORIGINS + [UNRELATED_ORIGIN]] + [
            "config.json: installed " + self.names(compact(config.get("installed"))),
        ])
        events = self.chrome_since_mark()
        self.section("Chrome", self.chrome_story(events))
        self.chrome_check(events, [("quit", self.instance[P1], None),
                                   ("start", None, [f"--user-data-dir={self.isolated_root / P1}",
                                                    f"--profile-directory={FOLDER[P1]}", "--restore-last-session"])],
                          "only Perfil 1's Chrome was restarted, with --restore-last-session")
        self.check(alive(self.instance[P2]) and alive(self.instance["default"]),
                   "Perfil 2 and \"Personal\" kept running")
        self.section("Chrome", ["will from now on:"] + [
            f"  {line}" for profile in PROFILES for line in self.gateway_story(LABEL[profile],
                                                                              self.separated_preferences(profile))])
        self.end_step(number, title, [
            "restarted only Perfil 1's Chrome with the panel's go-ahead, deleted the certificate it had",
            "imported, put back the rule \"1\" had before it, forgot the assignment, confirmed the release",
            "(/released) and reopened the profile; Perfil 2 was only confirmed installed.",
        ])

    def run(self):
        self.prologue()
        steps = [self.step_pairing, self.step_separation, self.step_waiting, self.step_installation,
                 self.step_authorization, self.step_release]
        for number, step in enumerate(steps, start=1):
            try:
                step()
            except Exception as error:  # a step that breaks off is a step that did not do what it shows
                failure = f"the step broke off: {type(error).__name__}: {self.names(error)}"
                self.failures.append((number, step.__name__, [failure]))
                self.say(f"  ✘ Step {number} {failure}")
            if self.failures:
                # Every later step builds on this one; its output would only repeat the fault.
                self.say(f"  The story stops here: step {number} did not do what it shows.")
                break
        elapsed = now() - self.started
        self.say()
        if self.failures:
            self.say(f"✘ The demo failed at step {self.failures[0][0]} ({elapsed:.1f} s).")
            return 1
        self.say(f"✔ The whole story ran as shown: pairing, separation, waiting, installation, "
                 f"authorization with the keychain password and release "
                 f"({elapsed:.1f} s).")
        return 0

    def cleanup(self):
        self.reaping.set()
        self.stop_chromes()
        self.stop_panel()
        # The state held this run's token and pass phrases; the panel that used them is gone.
        (self.panel_dir / "state.json").unlink(missing_ok=True)
        shutil.rmtree(self.base, ignore_errors=True)
        leftovers = [pid for pid in set(self.chrome_pids()) if alive(pid)]
        if leftovers:
            print(f"demo: simulated Chrome processes still running: {leftovers}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--panel", required=True)
    parser.add_argument("--sim-mac", required=True)
    parser.add_argument("--system-root", required=True)
    parser.add_argument("--panel-dir", required=True)
    parser.add_argument("--ca-file", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--chromium", action="store_true",
                        help="the story on Debian's Chromium and a loopback gateway (demo_chromium.py)")
    parser.add_argument("--gateway", help="vorrel-test-gateway, for --chromium")
    args = parser.parse_args()
    if args.chromium and not args.gateway:
        parser.error("--chromium needs --gateway")

    become_subreaper()
    if args.chromium:
        import demo_chromium
        story = demo_chromium.ChromiumStory(args)
    else:
        story = Story(args)
    # SIGTERM and SIGHUP end the story like Ctrl-C, so that the clean-up below always runs.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.default_int_handler)
    try:
        return story.run()
    except PanelUnavailable as error:
        print(f"demo: the test panel cannot listen on port {args.port}: {error}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("demo: interrupted", file=sys.stderr)
        return 1
    except Exception as error:  # the stage could not be set: no step ran
        print(f"demo: cannot set up the story: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    finally:
        story.cleanup()


if __name__ == "__main__":
    sys.exit(main())

"""The end-to-end scenarios: the program's main roads, then faults of the service and of the
secret store. Each scenario runs in its own session and ends with Quit from the tray menu."""

import errno
import json
import os
import re
import resource
import threading
import time

from fake_service import ENROLL_PATH, EXCHANGE_PATH, PING_PATH, Reply
from harness import EXIT_LINE, LOG_LINE, USER_AGENT, Session, compact_json, wait_until

ROOT = "tolvin_pellarine_lib"
CLI = "tolvin_pellarine_lib::cli"
ENROLLMENT = "tolvin_pellarine_lib::enrollment"
HTTP = "tolvin_pellarine_lib::http_client"
PING = "tolvin_pellarine_lib::ping_scheduler"
STORE = "tolvin_pellarine_lib::token_store"

NO_TOKEN_AT_START = "Startup: no token found (No token in keychain), initial state = SignedOut"
NOTHING_TO_ACQUIRE = "No install values and no legacy token; nothing to acquire"
DEVICE_PRESENT = "Device token already present; skipping the legacy exchange"
HARBOUR_PING = ('Ping succeeded \u2014 on_site: true, venues: '
                '[VenueStatus { venueId: 7, venueName: "Harbour Office", isOnSite: true }]')
ON_SITE = "Seen on-site today at Harbour Office"
RETRY_ENROLLMENT = "Retrying enrollment in 10 minutes"

SCENARIOS = []


def scenario(function):
    SCENARIOS.append(function)
    return function


def mask(token):
    return "***" + token[-3:] if len(token) > 3 else "***"


class Context:
    """What a scenario works with: its session, its route on the fake service, and the secrets
    that must never reach the program's log or output."""

    def __init__(self, suite, name, tag):
        self.suite, self.name, self.tag = suite, name, tag
        self.route = suite.service.route(tag)
        self.session = Session(suite.root, name, suite.program, suite.service.ca)
        self.app = None
        self.secrets = []

    def credential(self, kind):
        value = self.route.credential(kind)
        self.secrets.append(value)
        return value

    def link(self, token):
        link = f"tolvin-pellarine://auth?token={token}"
        self.secrets.append(link)
        return link

    def start(self, tokens=None, args=(), **options):
        """Brings up the session, stores the given tokens ({account: token}) and starts the
        program with `args` (and Session.start_program's `options`); returns once it has begun its
        start-up."""
        self.session.start_desktop()
        self.session.start_bus()
        self.session.start_keyring()
        for account, token in (tokens or {}).items():
            self.session.store_secret(account, token)
        self.app = self.session.start_program(*args, **options)
        self.app.wait_line("Tolvin Pellarine v1.2.1 starting", ROOT, "INFO")
        return self.app

    def start_signed_out(self, **options):
        """Starts without any token and waits until start-up has finished."""
        app = self.start(**options)
        app.wait_line(NO_TOKEN_AT_START, PING, "INFO")
        app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
        return app

    def start_with_device_token(self, legacy=None):
        """Starts with a stored device token (and a legacy token, when given)."""
        token = self.credential("dt")
        app = self.start({"device-token": token, **({"user-token": legacy} if legacy else {})})
        app.wait_line(f"Startup: Device token found ({len(token)} chars, {mask(token)}), initial state = SignedIn",
                      PING, "INFO")
        return app, token

    def pings(self, **body):
        return [r for r in self.route.requests(PING_PATH) if r["body"] == compact_json(body)]

    def wait_ping(self, timeout=20, **body):
        self.route.wait_for(lambda rs: any(r["path"] == PING_PATH and r["body"] == compact_json(body) for r in rs),
                            timeout, f"a ping with {list(body)}")
        return self.pings(**body)

    def probe(self):
        """A second launch is still handed over and handled: a link with a foreign host, which
        the program only logs."""
        line = 'Deep link host didn\'t match \'auth\': Some("probe")'
        seen = self.app.count(line, ROOT, "WARN")
        self.session.second_launch("tolvin-pellarine://probe")
        self.app.wait_line(line, ROOT, "WARN", count=seen + 1)

    def expect_secret(self, account, value):
        wait_until(lambda: self.session.secret(account) == value, 10,
                   f"{account} to be {'absent' if value is None else mask(value)} in the secret store")

    def quit(self, output=True):
        """Quit from the tray: exit code 0 and the exit logged once (and shown once on standard
        output, unless `output` is false)."""
        code = self.app.quit_via_tray()
        if code != 0:
            raise AssertionError(f"Quit ended the program with code {code}")
        exits = self.app.count(EXIT_LINE, ROOT, "INFO")
        if exits != 1:
            raise AssertionError(f"the exit was logged {exits} times")
        shown = self.app.output().count(f"[{ROOT}][INFO] {EXIT_LINE}")
        if output and shown != 1:
            raise AssertionError(f"the exit was shown {shown} times on standard output")

    def check_requests(self):
        """Every request has the program's wire form: POST, one Content-Type "application/json",
        one User-Agent, a compact JSON body."""
        for request in self.route.requests():
            headers = request["headers"]
            content_types = [v for k, v in headers if k.lower() == "content-type"]
            agents = [v for k, v in headers if k.lower() == "user-agent"]
            problems = []
            if request["method"] != "POST":
                problems.append(f"method {request['method']}")
            if content_types != ["application/json"]:
                problems.append(f"Content-Type {content_types}")
            if agents != [USER_AGENT]:
                problems.append(f"User-Agent {agents}")
            try:
                if compact_json(json.loads(request["body"])) != request["body"]:
                    problems.append("body not compact JSON")
            except ValueError:
                problems.append("body not JSON")
            if problems:
                raise AssertionError(f"request to {request['path']}: {', '.join(problems)}")

    def check_no_secrets(self):
        secrets = self.secrets + self.route.issued
        for path in self.session.outputs:
            try:
                with open(path, "rb") as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            for secret in secrets:
                if secret.encode() in text:
                    raise AssertionError(f"{path} shows a secret in the clear ({mask(secret)})")

    def finish(self):
        self.check_requests()
        self.check_no_secrets()

    def close(self):
        self.session.close()

    def tail(self):
        """The last lines of the program's log, or of its output when it wrote no log."""
        if self.app is None:
            return []
        lines = [repr(line) for line in self.app.lines()]
        return (lines or self.app.output().splitlines())[-12:]


# ---- the main roads ----

@scenario
def first_start_without_token(c):
    app = c.start_signed_out()
    app.wait_line(f"Starting with authority: {c.suite.authority}", PING, "INFO")
    app.wait_status("Status: Not signed in")
    app.wait_line("No credential available: No token in keychain", PING, "WARN")
    assert not c.route.requests(), "requests were sent without a credential"
    assert c.session.secret("user-token") is None and c.session.secret("device-token") is None
    c.quit()


@scenario
def sign_in_link(c):
    # The exchange answers after a second, so that the sign-in's own ping goes out with the
    # legacy token before the device token exists.
    c.route.script(EXCHANGE_PATH, Reply(200, c.route.issue, delay=1.0))
    app = c.start_signed_out()
    token = c.credential("lt")
    c.session.second_launch(c.link(token))
    app.wait_line(f"Deep link token received ({len(token)} chars, ...{mask(token)})", ROOT, "INFO")
    app.wait_line("Token stored successfully, triggering ping", ROOT, "INFO")
    c.wait_ping(dataProtectedUserId=token)
    app.wait_line("Legacy token exchange finished: Migrated", ENROLLMENT, "INFO", timeout=20)
    exchanges = c.route.requests(EXCHANGE_PATH)
    expected = compact_json({"dataProtectedUserId": token, "deviceId": c.suite.device_id})
    assert [r["body"] for r in exchanges] == [expected], f"exchange bodies {[r['body'] for r in exchanges]}"
    device_token = c.route.issued[0]
    app.wait_line(f"Legacy token exchanged for a device token ({mask(device_token)})", ENROLLMENT, "INFO")
    device_pings = c.wait_ping(deviceToken=device_token)
    assert device_pings[0]["at"] > exchanges[0]["at"]
    c.expect_secret("device-token", device_token)
    c.expect_secret("user-token", None)
    app.wait_status(ON_SITE)
    c.quit()


@scenario
def device_revoked(c):
    c.route.script(PING_PATH, Reply(410, {"error": "device_revoked"}))
    legacy = c.credential("lt")
    app, device_token = c.start_with_device_token(legacy)
    c.wait_ping(deviceToken=device_token)
    app.wait_line("Ping deauthorized by server: device_revoked", HTTP, "WARN")
    app.wait_line("Device deauthorized by server (device_revoked), waiting for setup", PING, "WARN")
    app.wait_status("Status: Waiting for setup")
    c.expect_secret("device-token", None)
    c.expect_secret("user-token", None)
    app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
    c.probe()
    assert len(c.route.requests()) == 1, "pings went on after the deauthorization"
    c.quit()


@scenario
def install_command(c):
    c.route.script(ENROLL_PATH, Reply(200, c.route.issue, delay=1.0))
    app = c.start_signed_out()
    key, email = c.credential("ek"), f"pat.{c.tag}@example.com"
    c.session.second_launch("install", "--enrollment-key", key, "--user-email", email)
    expect_enrolment(c, key, email)
    app.wait_status("Status: Setting up...")
    c.quit()


@scenario
def install_command_at_first_start(c):
    key, email = c.credential("ek"), f"pat.{c.tag}@example.com"
    app = c.start(args=("install", "--user-email", email, "--enrollment-key", key))
    # Other local users read the process list: the two values are overwritten there, in place.
    with open(f"/proc/{app.process.pid}/cmdline", "rb") as f:
        shown = f.read().split(b"\0")[1:-1]
    expected = [b"install", b"--user-email", b"*" * len(email), b"--enrollment-key", b"*" * len(key)]
    assert shown == expected, f"the process list shows {shown!r}"
    app.wait_line(NO_TOKEN_AT_START, PING, "INFO")
    expect_enrolment(c, key, email)
    c.quit()


@scenario
def oversized_arguments(c):
    """An argument beyond one hand-over message: a first launch still becomes the instance, and a
    later one still hands over what fits and exits 0."""
    oversized = "x" * 70_000
    app = c.start(args=(oversized,))
    app.wait_line(NO_TOKEN_AT_START, PING, "INFO")
    c.probe()  # the link beside an oversized argument
    c.session.second_launch(oversized, "tolvin-pellarine://probe")
    app.wait_line(f"Left argument 1 ({len(oversized)} bytes) out of the hand-over, which holds at most 65536 bytes",
                  "platform::single_instance", "WARN")
    app.wait_line('Deep link host didn\'t match \'auth\': Some("probe")', ROOT, "WARN", count=2)
    c.quit()


@scenario
def sign_in_link_at_first_start(c):
    """The link that the desktop passes to a first launch: handled, and its token gone from the
    process list."""
    token = c.credential("lt")
    link = c.link(token)
    app = c.start(args=(link,))
    query = link.index("?") + 1
    expected = [link[:query].encode() + b"*" * (len(link) - query)]
    assert app.arguments() == expected, f"the process list shows {app.arguments()!r}"
    app.wait_line(f"Deep link token received ({len(token)} chars, ...{mask(token)})", ROOT, "INFO")
    app.wait_line("Legacy token exchange finished: Migrated", ENROLLMENT, "INFO", timeout=20)
    c.expect_secret("device-token", c.route.issued[0])
    c.quit()


@scenario
def install_key_with_equals_at_first_start(c):
    """A key written as "--enrollment-key=K" is an unknown flag, and still a secret: gone from
    the process list after the "=", like the e-mail."""
    key, email = c.credential("ek"), f"pat.{c.tag}@example.com"
    c.secrets.append(email)
    app = c.start(args=("install", f"--enrollment-key={key}", "--user-email", email))
    expected = [b"install", b"--enrollment-key=" + b"*" * len(key), b"--user-email", b"*" * len(email)]
    assert app.arguments() == expected, f"the process list shows {app.arguments()!r}"
    app.wait_line("Install command ignored: --enrollment-key and --user-email are both required", CLI, "ERROR")
    app.wait_line("Ignoring unknown install flags: --enrollment-key=", CLI, "INFO")
    app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
    c.quit()


def host_mismatch(host):
    return f'Deep link host didn\'t match \'auth\': Some("{host}")'


@scenario
def hand_over_storm(c):
    """1,000 hand-overs from several clients beside 20 idle connections, against an instance
    whose address space is limited: it lives, handles each link once on a bounded number of
    threads, and a later launch is not held up by idle connections."""
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    app = c.start_signed_out(preexec=limit_address_space)
    threads_before = app.threads()
    idle = [c.session.connect() for _ in range(20)]
    clients, each = 8, 125
    most_threads = [threads_before]
    storming = threading.Event()
    storming.set()

    def sample_threads():
        while storming.is_set():
            most_threads[0] = max(most_threads[0], app.threads())
            time.sleep(0.01)

    failures = []

    def client(number):
        try:
            for n in range(each):
                c.session.hand_over(f"tolvin-pellarine://s{number}x{n}")
        except OSError as error:
            failures.append(f"client {number}: {error!r}")

    sampler = threading.Thread(target=sample_threads)
    sampler.start()
    workers = [threading.Thread(target=client, args=(number,)) for number in range(clients)]
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert not failures, f"hand-overs failed: {failures}"
        app.wait_line(re.compile(r'Deep link host didn\'t match \'auth\': Some\("s\d+x\d+"\)'), ROOT, "WARN",
                      count=clients * each, timeout=30)
    finally:
        storming.clear()
        sampler.join()
    for connection in idle:
        connection.close()
    app.check_running()
    handled = [line.message for line in app.find(re.compile(r'.*Some\("s\d+x\d+"\)'), ROOT, "WARN")]
    expected = sorted(host_mismatch(f"s{number}x{n}") for number in range(clients) for n in range(each))
    assert sorted(handled) == expected, "some links were lost or handled twice"
    # A few threads come and go on their own (the update check, say); one per hand-over would be
    # hundreds.
    assert most_threads[0] <= threads_before + 8, f"{most_threads[0]} threads during the storm, {threads_before} before"

    idle = [c.session.connect() for _ in range(20)]
    c.session.second_launch("tolvin-pellarine://later")
    # Within a second (with the usual slack), where 20 idle connections served one after another
    # would hold it up for 40 s.
    app.wait_line(host_mismatch("later"), ROOT, "WARN", timeout=1)
    for connection in idle:
        connection.close()
    c.quit()


@scenario
def standard_output_closed(c):
    """Started with standard output closed, the log file does not become standard output: each
    line reaches it once."""
    app = c.start_signed_out(preexec=lambda: os.close(1))
    c.probe()
    for message in ("Tolvin Pellarine v1.2.1 starting", NO_TOKEN_AT_START, host_mismatch("probe")):
        assert app.count(message) == 1, f"{message!r} is in the log {app.count(message)} times"
    c.quit(output=False)


@scenario
def log_on_a_full_disk(c):
    """The log's file system fills up, cutting a line short, and later has room again: no line
    is glued onto another."""
    state = c.session.env["XDG_STATE_HOME"]
    # A small file system of the program's own, in a mount namespace that ends with it (without
    # root, in a user namespace of its own where the user keeps its id, which its peers check).
    user = [] if os.geteuid() == 0 else ["--map-current-user", "--keep-caps"]
    wrapper = ["unshare", "--mount", *user, "sh", "-c",
               'mount -t tmpfs -o size=256k,mode=0700 tmpfs "$0" && exec "$@"', state]
    app = c.start_signed_out(wrapper=wrapper)
    filler = f"/proc/{app.pid}/root{state}/filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for chunk in (b"\0" * 65536, b"\0"):
            while True:
                try:
                    os.write(fd, chunk)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)

    failures = "log output failed"
    count = 200
    for n in range(count):
        c.session.hand_over(f"tolvin-pellarine://full{n}")
    wait_until(lambda: len(app.find(re.compile(r'.*Some\("full\d+"\)'))) + app.output().count(failures) >= count,
               10, "the links to be handled while the disk is full")
    assert app.output().count(failures) > 0, "no line failed on the full disk"
    os.remove(filler)

    for n in range(20):
        c.session.hand_over(f"tolvin-pellarine://after{n}")
    app.wait_line(host_mismatch("after19"), ROOT, "WARN")
    for text in app.log_text().splitlines():
        match = LOG_LINE.match(text)
        assert match and not re.search(r"\[\d{4}-\d\d-\d\d\]\[", match.group(5)), f"a glued line: {text!r}"
    for n in range(20):
        assert app.count(host_mismatch(f"after{n}")) == 1, f"the line of after{n} is not in the log once"
    code = app.quit_via_tray()
    assert code == 0, f"Quit ended the program with code {code}"


def expect_enrolment(c, key, email):
    """The install command's enrolment: its request, the issued device token stored, and a ping
    with it."""
    app = c.app
    app.wait_line(f"Install command received (key {mask(key)})", CLI, "INFO")
    app.wait_line(f"Enrolling as {c.suite.device_id}", ENROLLMENT, "INFO")
    enrolments = c.route.wait_count(ENROLL_PATH, 1, 10)
    expected = compact_json({"enrollmentKey": key, "userEmail": email, "deviceId": c.suite.device_id})
    assert enrolments[0]["body"] == expected, f"enrolment body {enrolments[0]['body']}"
    app.wait_line("Enrollment run finished: Enrolled", ENROLLMENT, "INFO")
    device_token = c.route.issued[0]
    app.wait_line(f"Enrolled; device token stored ({mask(device_token)})", ENROLLMENT, "INFO")
    c.wait_ping(deviceToken=device_token)
    c.expect_secret("device-token", device_token)
    app.wait_status(ON_SITE)
    assert len(c.route.requests(ENROLL_PATH)) == 1


@scenario
def quit_from_tray(c):
    # Quit right after start-up, with a token stored: whatever runs then, the exit is clean and
    # leaves the token alone.
    token = c.credential("dt")
    c.start({"device-token": token})
    c.quit()
    c.expect_secret("device-token", token)


# ---- faults ----

@scenario
def ping_hangs_past_timeout(c):
    c.route.script(PING_PATH, Reply(hold=True))
    app, token = c.start_with_device_token()
    sent = c.wait_ping(deviceToken=token)[0]["at"]
    app.wait_line(re.compile(r"Ping send error: .+"), HTTP, "ERROR", timeout=45)
    # The client's total time-out is 30 s: the failure must not come much earlier.
    elapsed = time.monotonic() - sent
    assert elapsed >= 28, f"the hung ping failed after {elapsed:.1f} s"
    app.wait_line(re.compile(r"Ping failed: Network error: Failed to send ping: .+"), PING, "ERROR")
    expect_first_back_off_and_token_kept(c, app, token)
    assert len(c.route.requests(PING_PATH)) == 1
    c.quit()


@scenario
def ping_cut_mid_body(c):
    body = json.dumps({"venueStatuses": [{"venueId": 7, "venueName": "Harbour Office", "isOnSite": True}] * 40})
    c.route.script(PING_PATH, Reply(200, raw=body.encode(), cut_after=100))
    app, token = c.start_with_device_token()
    app.wait_line(re.compile(r"Ping failed: Network error: Failed to read response body: .+"), PING, "ERROR")
    assert not app.find(re.compile(r"Ping succeeded.*"), PING)
    expect_first_back_off_and_token_kept(c, app, token)
    c.quit()


@scenario
def ping_garbage_body(c):
    garbage = b"<html>\xff\xfe Bad gateway</html>{{"
    c.route.script(PING_PATH, Reply(200, raw=garbage))
    app, token = c.start_with_device_token()
    # The body is read as UTF-8 text, each undecodable byte becoming U+FFFD.
    text = garbage.decode("utf-8", errors="replace").encode()
    app.wait_line(f"Ping response body length: {len(text)} bytes", HTTP, "DEBUG")
    app.wait_line(re.compile(r"Ping failed: Parse error: Failed to parse ping response: .+"), PING, "ERROR")
    expect_first_back_off_and_token_kept(c, app, token)
    c.quit()


@scenario
def ping_huge_body(c):
    huge = b'{"padding":"' + b"a" * (24 << 20) + b'"'  # 24 MiB, never closed
    c.route.script(PING_PATH, Reply(200, raw=huge))
    app, token = c.start_with_device_token()
    # Refused as it arrives, once past the bound of a service reply.
    app.wait_line("Ping failed: Network error: Failed to read response body: the reply body is larger than "
                  "1048576 bytes", PING, "ERROR", timeout=40)
    assert not app.find(re.compile(r"Ping response body length: .*"), HTTP)
    expect_first_back_off_and_token_kept(c, app, token)
    c.quit()


def ping_storm(c, replies, failures):
    """The start-up ping and one sign-in ping per further reply meet `replies` in order; each
    must fail with the matching line of `failures` while the device token stays in use."""
    c.route.script(PING_PATH, *replies)
    app, device_token = c.start_with_device_token()
    app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
    legacy = None
    for index, failure in enumerate(failures):
        if index:
            legacy = c.credential("lt")
            c.session.second_launch(c.link(legacy))
            app.wait_line(f"Post-auth ping failed: {failure}", ROOT, "ERROR", count=failures[1:index + 1].count(failure))
        app.wait_line(f"Ping failed: {failure}", PING, "ERROR", count=failures[:index + 1].count(failure))
    assert len(c.pings(deviceToken=device_token)) == len(failures), "the pings did not all use the device token"
    app.wait_line(DEVICE_PRESENT, ENROLLMENT, "INFO", count=len(failures) - 1)
    c.probe()
    c.expect_secret("device-token", device_token)
    c.expect_secret("user-token", legacy)
    return app


@scenario
def ping_5xx_storm(c):
    statuses = [(503, "Service Unavailable"), (500, "Internal Server Error"), (502, "Bad Gateway"),
                (504, "Gateway Timeout")]
    app = ping_storm(c, [Reply(status, {"error": "unavailable"}) for status, _ in statuses],
                     [f"Server error: Ping failed with status: {status} {phrase}" for status, phrase in statuses])
    expect_back_off(app, [1, 5, 15, 30])
    c.quit()


@scenario
def ping_410_other_codes(c):
    replies = [Reply(410, {"error": "DEVICE_REVOKED"}), Reply(410, {"error": "device_suspended"}),
               Reply(410, raw=b""), Reply(410, raw=b"<html>Gone</html>")]
    app = ping_storm(c, replies, ["Server error: Ping failed with status: 410 Gone"] * len(replies))
    assert not app.find(re.compile(r"Ping deauthorized by server: .*"))
    assert not app.find(re.compile(r"Device deauthorized by server .*"))
    c.quit()


@scenario
def exchange_refused_with_other_code(c):
    # A legacy token's ping refused as revoked is an ordinary failure; so is an exchange refused
    # with a code that is not exactly one of the two revocation codes.
    c.route.script(PING_PATH, Reply(410, {"error": "device_revoked"}))
    c.route.script(EXCHANGE_PATH, Reply(410, {"error": "Device_Revoked"}))
    app = c.start_signed_out()
    token = c.credential("lt")
    c.session.second_launch(c.link(token))
    app.wait_line("Post-auth ping failed: Server error: Ping failed with status: 410 Gone", ROOT, "ERROR")
    app.wait_line("Exchange rejected (status 410, code Device_Revoked)", ENROLLMENT, "WARN")
    app.wait_line("Retrying exchange in 10 minutes", ENROLLMENT, "INFO")
    newer = c.credential("lt")
    c.session.second_launch(c.link(newer))
    app.wait_line("An acquisition run is already in flight; skipping the legacy exchange", ENROLLMENT, "INFO")
    app.wait_line("Post-auth ping failed: Server error: Ping failed with status: 410 Gone", ROOT, "ERROR", count=2)
    assert not app.find(re.compile(r"Exchange refused .*"))
    assert not app.find(re.compile(r"Device deauthorized by server .*"))
    c.probe()
    c.expect_secret("user-token", newer)
    c.expect_secret("device-token", None)
    assert len(c.route.requests(EXCHANGE_PATH)) == 1
    c.quit()


@scenario
def enrolment_storm(c):
    # Each install command supersedes the run that waits to retry; none may touch the device
    # token already stored.
    replies = [(Reply(200, raw=b"{not json"), re.compile(r"Enrollment failed \(Parse error: .+\)")),
               (Reply(503, {"error": "maintenance"}), "Enrollment failed (status 503)"),
               (Reply(500, raw=b"<html>oops</html>"), "Enrollment failed (status 500)"),
               (Reply(429, {"error": "slow_down"}), "Enrollment rate limited"),
               (Reply(429, {"error": "slow_down"}), "Enrollment rate limited")]
    c.route.script(ENROLL_PATH, *(reply for reply, _ in replies))
    app, device_token = c.start_with_device_token()
    c.wait_ping(deviceToken=device_token)
    app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
    email = f"pat.{c.tag}@example.com"
    for index, (_, line) in enumerate(replies):
        key = c.credential("ek")
        c.session.second_launch("install", "--enrollment-key", key, "--user-email", email)
        app.wait_line(line, ENROLLMENT, "WARN", count=sum(other == line for _, other in replies[:index + 1]))
        app.wait_line(RETRY_ENROLLMENT, ENROLLMENT, "INFO", count=index + 1)
        if index:
            app.wait_line("Enrollment run finished: Cancelled", ENROLLMENT, "INFO", count=index)
    app.wait_line("Superseding the acquisition run in progress", ENROLLMENT, "INFO", count=len(replies) - 1)
    app.wait_status("Status: Setting up...")
    assert len(c.route.requests(ENROLL_PATH)) == len(replies)
    c.probe()
    c.expect_secret("device-token", device_token)
    c.quit()


@scenario
def secret_store_stopped(c):
    app, device_token = c.start_with_device_token()
    app.wait_line(HARBOUR_PING, PING, "INFO")
    app.wait_line(NOTHING_TO_ACQUIRE, ENROLLMENT, "INFO")
    c.session.stop_keyring()
    token = c.credential("lt")
    c.session.second_launch(c.link(token))
    app.wait_line(re.compile(r"\[user-token\] Failed to persist token to OS keychain \(in-memory store still active\): .+"),
                  STORE, "WARN")
    app.wait_line("Token stored successfully, triggering ping", ROOT, "INFO")
    app.wait_line("Post-auth ping completed successfully", ROOT, "INFO")
    app.wait_line(DEVICE_PRESENT, ENROLLMENT, "INFO")
    assert len(c.pings(deviceToken=device_token)) == 2
    c.probe()
    c.session.start_keyring()
    c.expect_secret("device-token", device_token)
    c.expect_secret("user-token", None)
    c.quit()


@scenario
def secret_store_restarted(c):
    # The program reads both items at start-up, then the secret store restarts under it: what it
    # stores afterwards must reach the new daemon and be read back from it.
    c.route.script(EXCHANGE_PATH, Reply(200, c.route.issue, delay=1.0))
    app = c.start_signed_out()
    c.session.stop_keyring()
    c.session.start_keyring()
    token = c.credential("lt")
    c.session.second_launch(c.link(token))
    app.wait_line(f"[user-token] Token persisted to OS keychain ({mask(token)})", STORE, "INFO")
    app.wait_line(f"[user-token] Keychain read-back confirmed ({mask(token)})", STORE, "INFO")
    app.wait_line("Token stored successfully, triggering ping", ROOT, "INFO")
    c.wait_ping(dataProtectedUserId=token)
    app.wait_line("Legacy token exchange finished: Migrated", ENROLLMENT, "INFO", timeout=20)
    device_token = c.route.issued[0]
    c.wait_ping(deviceToken=device_token)
    c.expect_secret("device-token", device_token)
    c.expect_secret("user-token", None)
    problems = app.find(re.compile(r".*"), STORE, "WARN") + app.find(re.compile(r".*"), STORE, "ERROR")
    assert not problems, f"the secret store failed after its restart: {problems}"
    c.quit()


def expect_first_back_off_and_token_kept(c, app, token):
    """After one failed ping: the next comes a minute later, the program still answers, and the
    device token is still stored."""
    expect_back_off(app, [1])
    c.probe()
    c.expect_secret("device-token", token)


def expect_back_off(app, minutes):
    """The failed pings' "Last ping"/"Next ping" lines are `minutes` apart, in order (a minute's
    leeway for a clock that turns between the two readings)."""
    def clock(text):
        hours, mins = text.split(":")
        return int(hours) * 60 + int(mins)

    def gaps():
        lines = app.find(re.compile(r"(Last ping: \d\d:\d\d \(failed\)|Next ping: \d\d:\d\d)"), PING, "DEBUG")
        found, last = [], None
        for line in lines:
            stamp = clock(line.message.split(": ")[1][:5])
            if line.message.startswith("Last"):
                last = stamp
            elif last is not None:
                found.append((stamp - last) % 1440)
                last = None
        return found if len(found) >= len(minutes) else None

    found = wait_until(gaps, 10, f"back-off lines for {minutes} minutes")
    for expected, gap in zip(minutes, found):
        if gap not in (expected, expected - 1):
            raise AssertionError(f"back-off of {found} minutes, expected {minutes}")

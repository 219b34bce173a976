#!/usr/bin/python3
"""SAML sign-in against a real identity provider, through the real portal.

  saml_test.py <tessivar> <source dir> <lasso|pysaml2|simplesamlphp|startup>

For an identity provider: starts it and the portal on loopback, then runs the round trip, both
sign-outs, the refusals at the assertion consumer and the forged "token" cookies. "startup" runs
the start-up checks, which need no identity provider. Exits non-zero on the first failure."""

import base64
import html
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from portal_driver import free_port  # noqa: E402

BIN, SRC, WHICH = sys.argv[1], sys.argv[2], sys.argv[3]
WORK = tempfile.mkdtemp(prefix="tessivar-saml-")
PROCS = []
IDP_PIDS = []  # pid files of identity providers started by a script


def step(what):
    print(f"- {what}", flush=True)


def keypair(name, cn):
    key, cert = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Browser:
    """A cookie jar and requests without following redirects, so every hop is seen."""

    def __init__(self):
        self.cookies = {}  # (host:port, name) -> value

    def request(self, url, method="GET", body=None, extra_cookies=None, content_type=None):
        u = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=20)
        target = u.path + ("?" + u.query if u.query else "")
        jar = {n: v for (h, n), v in self.cookies.items() if h == u.netloc}
        jar.update(extra_cookies or {})
        headers = {}
        if jar:
            headers["Cookie"] = "; ".join(f"{n}={v}" for n, v in jar.items())
        if body is not None:
            headers["Content-Type"] = content_type or "application/x-www-form-urlencoded"
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read().decode(errors="replace")
        set_cookies = r.headers.get_all("Set-Cookie") or []
        for c in set_cookies:
            name, _, rest = c.partition("=")
            value = rest.split(";")[0]
            expired = "Max-Age=0" in c or "1970" in c
            if expired or value == "":
                self.cookies.pop((u.netloc, name), None)
            else:
                self.cookies[(u.netloc, name)] = value
        return r.status, dict(r.headers), data, set_cookies


def form_fields(page):
    action = re.search(r'<form[^>]*action="([^"]*)"', page)
    fields = dict(re.findall(r'<input type="hidden" name="([^"]*)" value="([^"]*)"', page))
    import html
    return html.unescape(action.group(1)) if action else None, {k: html.unescape(v) for k, v in fields.items()}


def require(cond, what):
    """Ends the run at the first failed expectation (the sign-in steps build on each other)."""
    if not cond:
        raise AssertionError(what)


def start(cmd, log):
    p = subprocess.Popen(cmd, stdout=open(log, "w"), stderr=subprocess.STDOUT, cwd=HERE)
    PROCS.append(p)
    return p


def wait_file(path, proc, log):
    for _ in range(1200):  # up to a minute: importing pysaml2 is slow on a loaded machine
        if os.path.exists(path):
            return open(path).read().strip()
        if proc.poll() is not None:
            raise AssertionError(f"process ended early: {open(log).read()}")
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + path)


def wait_ping(base, proc, log):
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", int(base.rsplit(":", 1)[1]), timeout=2)
            c.request("GET", "/ping")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        if proc.poll() is not None:
            raise AssertionError(f"portal ended early: {open(log).read()}")
        time.sleep(0.1)
    raise AssertionError("portal did not start")


def jwt(header, claims, sign):
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    head = enc(json.dumps(header).encode()) + "." + enc(json.dumps(claims).encode())
    return head + "." + enc(sign(head.encode()))


def portal_args(port, sp_cert, sp_key, idp_url, state):
    return [BIN, "-address", f"127.0.0.1:{port}", "-app-data", os.path.join(SRC, "deploy") + "/",
            "-app-state", state + "/", "-app-config", state + "/", "-saml", "-saml-cert", sp_cert,
            "-saml-key", sp_key, "-saml-idp", idp_url, "-saml-url", f"http://127.0.0.1:{port}/"]


def startup_checks():
    sp_cert, sp_key = keypair("sp", "portal")
    state = os.path.join(WORK, "state")
    os.makedirs(state)
    cases = [
        ([], "cert"),
        (["-saml-cert", sp_cert, "-saml-key", sp_key, "-saml-idp", "http://127.0.0.1:1/metadata"], "url"),
        (["-saml-cert", sp_cert], "key"),
        (["-saml-cert", sp_cert, "-saml-key", sp_key, "-saml-url", "http://127.0.0.1/"], "idp"),
    ]
    for extra, flag in cases:
        step(f"a missing {flag} option is named and nothing is opened")
        r = subprocess.run([BIN, "-saml", "-app-state", state + "/"] + extra, capture_output=True, text=True, timeout=30)
        require(r.returncode == 1, f"exit {r.returncode}: {r.stderr}")
        require(r.stderr.strip().endswith(f"missing value for flag {flag}"), r.stderr)
        require(not os.path.exists(os.path.join(state, "tessivar.db.json")), "state file opened")

    step("an identity provider that is down gives eight warnings, 8 to 1, then exit 1")
    dead = f"http://127.0.0.1:{free_port()}/metadata"
    r = subprocess.run([BIN, "-saml", "-saml-cert", sp_cert, "-saml-key", sp_key, "-saml-idp", dead,
                        "-saml-url", "http://127.0.0.1:1/", "-saml-idp-wait", "20ms", "-app-state", state + "/"],
                       capture_output=True, text=True, timeout=60)
    require(r.returncode == 1, f"exit {r.returncode}")
    warnings = [l for l in r.stderr.splitlines() if "WARN could not reach idp to retrive metadata" in l]
    require([re.search(r"retries=(\d+)", l).group(1) for l in warnings] == [str(i) for i in range(8, 0, -1)], r.stderr)
    require(all(f"url={dead}" in l for l in warnings), r.stderr)
    require(not os.path.exists(os.path.join(state, "tessivar.db.json")), "state file opened")

    step("a key that is not RSA stops start-up")
    ec_key = os.path.join(WORK, "ec.key")
    ec_cert = os.path.join(WORK, "ec.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=ec", "-keyout", ec_key, "-out", ec_cert], check=True, capture_output=True)
    r = subprocess.run([BIN, "-saml", "-saml-cert", ec_cert, "-saml-key", ec_key, "-saml-idp", dead,
                        "-saml-url", "http://127.0.0.1:1/", "-app-state", state + "/"],
                       capture_output=True, text=True, timeout=30)
    require(r.returncode == 1 and "must be an RSA private key" in r.stderr, r.stderr)


def idp_checks(which):
    from cryptography.hazmat.primitives import hashes, hmac, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    sp_cert, sp_key = keypair("sp", "portal")
    idp_cert, idp_key = keypair("idp", "idp")
    _, other_key = keypair("other", "other")
    state = os.path.join(WORK, "state")
    os.makedirs(state)
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    port_file = os.path.join(WORK, "idp.port")
    idp_log = os.path.join(WORK, "idp.log")
    script = {"lasso": "lasso_idp.py", "pysaml2": "pysaml2_idp.py"}[which]
    idp = start(["/usr/bin/python3", os.path.join(HERE, script), "--port-file", port_file, "--cert", idp_cert,
                 "--key", idp_key, "--sp-metadata", base + "/saml/metadata", "--work", WORK], idp_log)
    idp_base = "http://127.0.0.1:" + wait_file(port_file, idp, idp_log)
    portal_log = os.path.join(WORK, "portal.log")
    portal = start(portal_args(port, sp_cert, sp_key, idp_base + "/metadata", state) + ["-verbose"], portal_log)
    wait_ping(base, portal, portal_log)

    def control(**params):
        params = {k: (json.dumps(v) if k == "attributes" else v) for k, v in params.items()}
        Browser().request(idp_base + "/control?" + urllib.parse.urlencode(params))

    def seen():
        return json.loads(Browser().request(idp_base + "/seen")[2])

    def idp_response(b, path="/"):
        """Protected page -> signed request at the identity provider -> its response form."""
        status, headers, _, cookies = b.request(base + path)
        require(status == 302 and headers["Location"].startswith(idp_base + "/sso?"), f"{status} {headers}")
        require(any(c.startswith("saml_") and "Path=/saml/acs" in c and "HttpOnly" in c and "Max-Age=90" in c
                  for c in cookies), cookies)
        status, _, page, _ = b.request(headers["Location"])
        require(status == 200, f"identity provider refused the request: {page}")
        action, fields = form_fields(page)
        if action == idp_base + "/login":  # a login form first
            fields.update(username="alice", password="secret")
            status, _, page, _ = b.request(action, "POST", urllib.parse.urlencode(fields))
            require(status == 200, f"identity provider refused the sign-in: {page}")
            action, fields = form_fields(page)
        return action, fields

    def sign_in(b, path="/"):
        action, fields = idp_response(b, path)
        require(action == base + "/saml/acs", action)
        return b.request(action, "POST", urllib.parse.urlencode(fields))

    step("round trip: protected page, signed request verified by the identity provider, response, token, start page")
    control(attributes={"eduPersonPrincipalName": ["alice@example.org"], "email": ["a@example.org"]}, mode="ok")
    b = Browser()
    status, headers, _, cookies = sign_in(b, "/environments/7?k=status")
    require(status == 302 and headers["Location"] == "/environments/7?k=status", f"{status} {headers}")
    token_cookie = [c for c in cookies if c.startswith("token=")]
    require(token_cookie and "HttpOnly" in token_cookie[0] and "Path=/" in token_cookie[0] and
          "Domain=127.0.0.1" in token_cookie[0] and "Max-Age=3600" in token_cookie[0], cookies)
    got = seen()["authn_request"]
    require(got["signature_verified"] and got["sig_alg"] == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", got)
    status, _, page, _ = b.request(base + "/")
    require(status == 200 and "alice@example.org" in page, f"{status} {page[:300]}")

    # Identity providers sign the Response, the Assertion or both by their defaults, and may encrypt
    # the assertion for the portal's key (offered in its metadata). lasso signs every assertion it
    # builds, so only pysaml2 sends a response signed at the Response level alone.
    modes = [(sign, encrypt) for encrypt in ("0", "1") for sign in ("both", "response", "assertion")
             if not (which == "lasso" and sign == "response")]
    for sign, encrypt in modes:
        step(f"signed at the level of {sign}{', assertion encrypted' if encrypt == '1' else ''}: signed in")
        control(sign=sign, encrypt=encrypt)
        b = Browser()
        status, headers, _, _ = sign_in(b)
        require(status == 302 and any(n == "token" for (_, n) in b.cookies), f"{status} {headers}")
        line = [l for l in open(portal_log).read().splitlines() if "INFO signed in" in l][-1]
        require(f"signed={sign}" in line and f"encrypted={'yes' if encrypt == '1' else 'no'}" in line, line)
    control(sign="both", encrypt="0")

    step("sign-out with eduPersonPrincipalName: the identity provider's fixed logout page, token cleared")
    signed_out = [v for (_, n), v in b.cookies.items() if n == "token"][0]
    status, headers, _, cookies = b.request(base + "/logout")
    require(status == 302 and headers["Location"] == f"https://{idp_base[7:]}/idp/profile/Logout", headers)
    require(any(c.startswith("token=;") and "Expires=Thu, 01 Jan 1970 00:00:01 GMT" in c and "Domain=127.0.0.1" in c
              for c in cookies), cookies)
    status, headers, _, _ = b.request(base + "/")
    require(status == 302 and headers["Location"].startswith(idp_base + "/sso?"), "still signed in")
    step("a copy of the signed-out cookie no longer signs in")
    status, headers, _, _ = Browser().request(base + "/", extra_cookies={"token": signed_out})
    require(status == 302 and headers["Location"].startswith(idp_base + "/sso?"), f"signed-out token: {status}")

    step("a user with only email is known by it; markup in the name stays inert on the start page")
    control(attributes={"email": ["<b>eve</b>@example.org"]})
    b = Browser()
    sign_in(b)
    status, _, page, _ = b.request(base + "/")
    require(status == 200 and "&lt;b&gt;eve&lt;/b&gt;@example.org" in page and "<b>eve</b>" not in page, page[:400])

    step("sign-out without eduPersonPrincipalName: a signed LogoutRequest for the uid, verified by the identity provider")
    control(attributes={"uid": ["bob"], "email": ["bob@example.org"]}, name_id="transient-bob")
    b = Browser()
    sign_in(b)
    status, headers, _, cookies = b.request(base + "/logout")
    require(status == 302 and headers["Location"].startswith(idp_base + "/slo?"), headers)
    require(any(c.startswith("token=;") for c in cookies), cookies)
    status, _, page, _ = b.request(headers["Location"])
    require(status == 200, f"identity provider refused the logout request: {page}")
    got = seen()["logout_request"]
    require(got["signature_verified"] and got["name_id"] == "bob" and got["sig_alg"].endswith("rsa-sha256"), got)
    action, fields = form_fields(page)
    require(action == base + "/saml/slo", action)
    status, _, body, _ = b.request(action, "POST", urllib.parse.urlencode(fields))
    require(status == 200 and body == "you've been logged out\n", body)

    def refused(status, b, reason):
        require(status == 403, f"answered {status}")
        require(not any(n == "token" for (_, n) in b.cookies), "signed in after all")
        # Refused for the reason under test, not for another fault on the way.
        lines = [l for l in open(portal_log).read().splitlines() if "sign-in response refused" in l]
        require(lines and reason in lines[-1], f"refused for another reason: {lines[-1:]}")

    control(attributes={"eduPersonPrincipalName": ["alice@example.org"]}, mode="ok", name_id="alice")
    reasons = {"unsigned": "Signature element not found", "expired": "assertion is expired",
               "audience": "meant for another audience", "other-request": "answers no request"}
    for mode, reason in reasons.items():
        step(f"refused at the assertion consumer: {mode}")
        control(mode=mode)
        b = Browser()
        action, fields = idp_response(b)
        status, _, _, _ = b.request(base + "/saml/acs", "POST", urllib.parse.urlencode(fields))
        refused(status, b, reason)
    control(mode="ok")

    step("refused at the assertion consumer: tampered response (user name changed after signing)")
    b = Browser()
    _, fields = idp_response(b)
    xml = base64.b64decode(fields["SAMLResponse"]).decode()
    require("alice@example.org" in xml, "attribute not found in the response")
    fields["SAMLResponse"] = base64.b64encode(xml.replace("alice@example.org", "mallory@example.org").encode()).decode()
    status, _, _, _ = b.request(base + "/saml/acs", "POST", urllib.parse.urlencode(fields))
    refused(status, b, "Failed to verify signature")

    step("refused at the assertion consumer: the same response posted again, tracking cookie and all")
    b = Browser()
    _, fields = idp_response(b)
    tracking = {n: v for (_, n), v in b.cookies.items() if n.startswith("saml_")}
    status, _, _, _ = b.request(base + "/saml/acs", "POST", urllib.parse.urlencode(fields))
    require(status == 302, f"first post answered {status}")
    again = Browser()
    again.cookies = {k: v for k, v in b.cookies.items() if k[1] != "token"}
    status, _, _, _ = again.request(base + "/saml/acs", "POST", urllib.parse.urlencode(fields), extra_cookies=tracking)
    refused(status, again, "used before")

    step("refused at the assertion consumer: a response for a request this browser never started")
    b, other = Browser(), Browser()
    _, fields = idp_response(b)
    status, _, _, _ = other.request(base + "/saml/acs", "POST", urllib.parse.urlencode(fields))
    refused(status, other, "answers no request")

    step("forged token cookies lead to the sign-in redirect")
    sp_private = serialization.load_pem_private_key(open(sp_key, "rb").read(), None)
    other_private = serialization.load_pem_private_key(open(other_key, "rb").read(), None)
    public_pem = sp_private.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo)
    now = int(time.time())
    claims = {"use": "sign-in", "sub": "mallory", "attr": {"eduPersonPrincipalName": ["mallory@example.org"]},
              "aud": base + "/", "iss": base + "/", "iat": now, "nbf": now, "exp": now + 3600}

    def rs256(key):
        return lambda data: key.sign(data, padding.PKCS1v15(), hashes.SHA256())

    def hs256(data):
        h = hmac.HMAC(public_pem, hashes.SHA256())
        h.update(data)
        return h.finalize()

    good = jwt({"alg": "RS256", "typ": "JWT"}, claims, rs256(sp_private))
    status, _, page, _ = Browser().request(base + "/", extra_cookies={"token": good})
    require(status == 200 and "mallory@example.org" in page, "a token signed with the service key is not accepted")
    forged = {
        "HS256 with the public key as secret": jwt({"alg": "HS256", "typ": "JWT"}, claims, hs256),
        "alg none": jwt({"alg": "none", "typ": "JWT"}, claims, lambda d: b""),
        "expired": jwt({"alg": "RS256", "typ": "JWT"}, dict(claims, exp=now - 10, iat=now - 3700, nbf=now - 3700),
                       rs256(sp_private)),
        "another key": jwt({"alg": "RS256", "typ": "JWT"}, claims, rs256(other_private)),
        "another audience": jwt({"alg": "RS256", "typ": "JWT"}, dict(claims, aud="http://elsewhere/"),
                                rs256(sp_private)),
    }
    _, _, _, started = Browser().request(base + "/")
    forged["a tracking cookie's value"] = [c for c in started if c.startswith("saml_")][0].split("=", 1)[1].split(";")[0]
    forged["a sign-in without its use"] = jwt({"alg": "RS256", "typ": "JWT"}, {k: v for k, v in claims.items()
                                                                                if k != "use"}, rs256(sp_private))
    for what, token in forged.items():
        status, headers, _, _ = Browser().request(base + "/", extra_cookies={"token": token})
        require(status == 302 and headers["Location"].startswith(idp_base + "/sso?"), f"{what}: {status}")

    step("metadata is served; other paths under /saml/ are 404")
    status, headers, body, _ = Browser().request(base + "/saml/metadata")
    require(status == 200 and headers["Content-Type"] == "application/samlmetadata+xml" and
          f'entityID="{base}/saml/metadata"' in body, headers)
    require(Browser().request(base + "/saml/other")[0] == 404, "not 404")
    require(portal.poll() is None, "the portal ended")


def follow(b, url, limit=10):
    """GETs `url` and the redirects after it; returns the last answer and its URL."""
    for _ in range(limit):
        status, headers, page, cookies = b.request(url)
        if status not in (301, 302, 303):
            return url, status, page
        url = urllib.parse.urljoin(url, headers["Location"])
    raise AssertionError("too many redirects")


def simplesamlphp_checks():
    """The round trip through Debian's SimpleSAMLphp, a product institutions run, in each of its
    signing modes, with and without an encrypted assertion, and both sign-outs."""
    sp_cert, sp_key = keypair("sp", "portal")
    state = os.path.join(WORK, "state")
    os.makedirs(state)
    port, idp_port = free_port(), free_port()
    base = f"http://127.0.0.1:{port}"
    idp_dir = os.path.join(WORK, "simplesamlphp")
    script = os.path.join(SRC, "scripts", "infra", "start-simplesamlphp.sh")
    subprocess.run([script, idp_dir, str(idp_port)], check=True, capture_output=True, timeout=60)
    IDP_PIDS.append(os.path.join(idp_dir, "php.pid"))
    idp_base = f"http://127.0.0.1:{idp_port}"
    portal_log = os.path.join(WORK, "portal.log")
    portal = start(portal_args(port, sp_cert, sp_key, idp_base + "/saml2/idp/metadata.php", state) + ["-verbose"],
                   portal_log)
    wait_ping(base, portal, portal_log)
    sp_metadata = os.path.join(WORK, "sp-metadata.xml")
    with open(sp_metadata, "w") as f:
        f.write(Browser().request(base + "/saml/metadata")[2])

    def configure(sign="both", encrypt="0"):
        subprocess.run([script, "--sp", idp_dir, sp_metadata], check=True, capture_output=True, timeout=60,
                       env=dict(os.environ, SIGN=sign, ENCRYPT=encrypt))

    def sign_in(b, user, password):
        status, headers, _, cookies = b.request(base + "/")
        require(status == 302 and headers["Location"].startswith(idp_base + "/saml2/idp/SSOService.php?"), headers)
        url, status, page = follow(b, headers["Location"])
        require(status == 200 and 'name="password"' in page, f"no login form at {url}: {status} {page[:300]}")
        action, fields = form_fields(page)
        action = urllib.parse.urljoin(url, action or url)
        fields.update(username=user, password=password)
        status, _, page, _ = b.request(action, "POST", urllib.parse.urlencode(fields))
        require(status == 200, f"identity provider refused the sign-in: {status} {page[:300]}")
        action, fields = re.search(r'<form[^>]*action="([^"]+)"', page), dict(
            (n, html.unescape(v)) for n, v in re.findall(r'<input[^>]*name="([^"]+)"[^>]*value="([^"]*)"', page))
        require(action and "SAMLResponse" in fields, f"no response form: {page[:400]}")
        require(html.unescape(action.group(1)) == base + "/saml/acs", action.group(1))
        return b.request(base + "/saml/acs", "POST", urllib.parse.urlencode(
            {k: v for k, v in fields.items() if k in ("SAMLResponse", "RelayState")}))

    for encrypt in ("0", "1"):
        for sign in ("both", "response", "assertion"):
            step(f"SimpleSAMLphp signing the {sign}{', assertion encrypted' if encrypt == '1' else ''}: signed in")
            configure(sign, encrypt)
            b = Browser()
            status, headers, _, _ = sign_in(b, "alice", "alicepw")
            require(status == 302 and headers["Location"] == "/", f"{status} {headers}")
            line = [l for l in open(portal_log).read().splitlines() if "INFO signed in" in l][-1]
            require(f"signed={sign}" in line and f"encrypted={'yes' if encrypt == '1' else 'no'}" in line, line)
            status, _, page, _ = b.request(base + "/")
            require(status == 200 and "alice@example.org" in page, f"{status} {page[:300]}")

    step("sign-out with eduPersonPrincipalName: the fixed logout page on the identity provider's host")
    status, headers, _, cookies = b.request(base + "/logout")
    require(status == 302 and headers["Location"] == f"https://127.0.0.1:{idp_port}/idp/profile/Logout", headers)
    require(any(c.startswith("token=;") for c in cookies), cookies)

    step("a user without eduPersonPrincipalName is known by email and signs out through a SAML logout request")
    configure()
    b = Browser()
    sign_in(b, "bob", "bobpw")
    status, _, page, _ = b.request(base + "/")
    require(status == 200 and "bob@mail.example" in page, page[:300])
    status, headers, _, _ = b.request(base + "/logout")
    require(status == 302 and headers["Location"].startswith(idp_base + "/saml2/idp/SingleLogoutService.php?"), headers)
    url, status, page = follow(b, headers["Location"])
    action = re.search(r'<form[^>]*action="([^"]+)"', page)
    require(status == 200 and action and html.unescape(action.group(1)) == base + "/saml/slo",
          f"the identity provider did not answer the logout request: {url} {status} {page[:400]}")
    fields = dict((n, html.unescape(v)) for n, v in re.findall(r'<input[^>]*name="([^"]+)"[^>]*value="([^"]*)"', page))
    status, _, body, _ = b.request(base + "/saml/slo", "POST", urllib.parse.urlencode(
        {k: v for k, v in fields.items() if k in ("SAMLResponse", "RelayState")}))
    require(status == 200 and body == "you've been logged out\n", body)
    status, headers, _, _ = b.request(base + "/")
    require(status == 302, "still signed in")
    require(portal.poll() is None, "the portal ended")
    log = open(portal_log).read()
    require("WARN idp metadata is fetched over plain http" in log and "INFO following the idp metadata" in log, log[-600:])

    step("metadata from a local file (file://), as an operator who downloads and checks it")
    metadata_file = os.path.join(WORK, "idp metadata.xml")
    with open(metadata_file, "w") as f:
        f.write(Browser().request(idp_base + "/saml2/idp/metadata.php")[2])
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    state2 = os.path.join(WORK, "state2")
    os.makedirs(state2)
    file_log = os.path.join(WORK, "portal-file.log")
    second = start(portal_args(port, sp_cert, sp_key, "file://" + urllib.parse.quote(metadata_file), state2) +
                   ["-saml-idp-logout", f"127.0.0.1:{idp_port}"], file_log)
    wait_ping(base, second, file_log)
    with open(sp_metadata, "w") as f:
        f.write(Browser().request(base + "/saml/metadata")[2])
    configure()
    b = Browser()
    status, headers, _, _ = sign_in(b, "alice", "alicepw")
    require(status == 302 and any(n == "token" for (_, n) in b.cookies), f"{status} {headers}")
    require("plain http" not in open(file_log).read(), "a file source warned of plain http")


def main():
    status = 0
    try:
        if WHICH == "startup":
            startup_checks()
        elif WHICH == "simplesamlphp":
            simplesamlphp_checks()
        else:
            idp_checks(WHICH)
        print("ok")
    except Exception as e:
        status = 1
        print(f"FAILED: {e}", file=sys.stderr)
        for name in ("portal.log", "idp.log", "simplesamlphp/php.log"):
            path = os.path.join(WORK, name)
            if os.path.exists(path):
                print(f"--- {name}", file=sys.stderr)
                print("".join(open(path).readlines()[-40:]), file=sys.stderr)
    finally:
        for pid_file in IDP_PIDS:
            try:
                os.kill(int(open(pid_file).read()), 15)
            except (OSError, ValueError):
                pass
        for p in PROCS:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if not os.environ.get("KEEP_STATE"):
            shutil.rmtree(WORK, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

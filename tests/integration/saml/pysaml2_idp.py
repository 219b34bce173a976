#!/usr/bin/python3
"""A SAML 2.0 identity provider for the tests, on Debian's python3-pysaml2 (7.0.1), which signs and
verifies through the xmlsec1 program. It shares no SAML code with lasso.

  pysaml2_idp.py --port-file F --cert C --key K --sp-metadata URL --work DIR

Serves /metadata, /sso (HTTP-Redirect; the request's signature must verify) with a login form
(any user name, password "secret"), /slo (HTTP-Redirect LogoutRequest; signature must verify) and
the test controls of idp_common."""

import argparse
import base64
import html
import os
import re
import sys
import urllib.parse

from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT
from saml2.config import IdPConfig
from saml2.metadata import create_metadata_string
from saml2.saml import NAME_FORMAT_URI, NAMEID_FORMAT_TRANSIENT, NameID
from saml2.server import Server
from saml2.sigver import verify_redirect_signature

import idp_common
from idp_common import LOCK, SEEN, STATE

RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"


def _other_audience(conditions):
    for restriction in conditions.audience_restriction:
        for audience in restriction.audience:
            audience.text = "https://another.example.org/saml/metadata"
    return conditions


class PySAML2IdP:
    def __init__(self, cert, key, sp_metadata_url, work):
        self.cert, self.key, self.sp_metadata_url, self.work = cert, key, sp_metadata_url, work
        self.base = None
        self._servers = {}

    def config(self, lifetime_minutes=5, with_sp=True):
        b = self.base
        conf = {
            "entityid": b + "/metadata",
            "service": {"idp": {
                "endpoints": {"single_sign_on_service": [(b + "/sso", BINDING_HTTP_REDIRECT)],
                              "single_logout_service": [(b + "/slo", BINDING_HTTP_REDIRECT)]},
                # pysaml2 7.0.1 looks for an enveloped signature when this is set, which the
                # HTTP-Redirect binding does not carry: the query signature is verified below instead,
                # and a request without one is refused there.
                "want_authn_requests_signed": False,
                "name_id_format": [NAMEID_FORMAT_TRANSIENT],
                "policy": {"default": {"lifetime": {"minutes": lifetime_minutes}, "name_form": NAME_FORMAT_URI,
                                       "attribute_restrictions": None}},
            }},
            "key_file": self.key, "cert_file": self.cert,
            "xmlsec_binary": "/usr/bin/xmlsec1",
            "signing_algorithm": RSA_SHA256, "digest_algorithm": SHA256,
        }
        if with_sp:
            path = os.path.join(self.work, "sp-metadata.xml")
            if not os.path.exists(path):
                with open(path, "w") as f:
                    f.write(idp_common.fetch(self.sp_metadata_url))
            conf["metadata"] = {"local": [path]}
        c = IdPConfig()
        c.load(conf)
        return c

    def server(self, lifetime_minutes=5):
        if lifetime_minutes not in self._servers:
            self._servers[lifetime_minutes] = Server(config=self.config(lifetime_minutes))
        return self._servers[lifetime_minutes]

    def metadata(self):
        return create_metadata_string(None, config=self.config(with_sp=False), valid=24).decode()

    def verified(self, idp, query, message):
        msg = dict(urllib.parse.parse_qsl(query))
        issuer = message.issuer.text
        for cert in idp.metadata.certs(issuer, "any", "signing"):
            if verify_redirect_signature(msg, idp.sec.sec_backend, cert):
                return True
        raise ValueError("the request's signature does not verify")

    def sso(self, handler, query, params):
        idp = self.server()
        req = idp.parse_authn_request(params["SAMLRequest"], BINDING_HTTP_REDIRECT)
        self.verified(idp, query, req.message)
        with LOCK:
            SEEN["authn_request"] = {"id": req.message.id, "signature_verified": True,
                                     "sig_alg": params.get("SigAlg", "")}
        q = html.escape(query)
        return handler.answer(200, f"""<!DOCTYPE html><html><head><title>Test identity provider</title></head><body>
<h1>Sign in</h1>
<form method="post" action="{self.base}/login">
<input type="hidden" name="query" value="{q}">
<label>User name <input id="username" name="username"></label>
<label>Password <input id="password" name="password" type="password"></label>
<button id="submit" type="submit">Sign in</button>
</form></body></html>""")

    def post(self, handler, path, form):
        if path != "/login":
            return handler.answer(404, "not found\n", "text/plain")
        if form.get("password") != "secret":
            return handler.answer(403, "wrong password\n", "text/plain")
        query = form["query"]
        params = dict(urllib.parse.parse_qsl(query))
        with LOCK:
            mode = STATE["mode"]
            attributes = dict(STATE["attributes"])
            name_id = STATE["name_id"]
            sign, encrypt = STATE["sign"], STATE["encrypt"] == "1"
        idp = self.server(-60 if mode == "expired" else 5)
        req = idp.parse_authn_request(params["SAMLRequest"], BINDING_HTTP_REDIRECT)
        self.verified(idp, query, req.message)
        args = idp.response_args(req.message, [BINDING_HTTP_POST])
        policy = None
        if mode == "audience":
            # The assertion's audience restriction names another service provider; the rest of the
            # response (destination, recipient) stays addressed to the portal.
            from saml2.assertion import Policy
            policy = Policy(restrictions=None, mds=idp.metadata)
            original = policy.conditions
            policy.conditions = lambda sp: _other_audience(original(sp))
        if mode == "other-request":
            args["in_response_to"] = "_unknown-request"
        signed = mode != "unsigned"
        extra = {"release_policy": policy} if policy else {}
        if encrypt:
            sp_metadata = open(os.path.join(self.work, "sp-metadata.xml")).read()
            extra["encrypt_assertion"] = True
            extra["encrypt_cert_assertion"] = re.search(
                r'use="encryption".*?<(?:\w+:)?X509Certificate>([^<]+)<', sp_metadata, re.S).group(1)
        xml = idp.create_authn_response(
            identity=attributes, userid=name_id, name_id=NameID(format=NAMEID_FORMAT_TRANSIENT, text=name_id),
            authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"},
            sign_response=signed and sign in ("both", "response"),
            sign_assertion=signed and sign in ("both", "assertion"), **extra, **args)
        return handler.answer(200, idp_common.post_form(args["destination"], {
            "SAMLResponse": base64.b64encode(str(xml).encode()).decode(),
            "RelayState": params.get("RelayState", "")}))

    def slo(self, handler, query, params):
        idp = self.server()
        req = idp.parse_logout_request(params["SAMLRequest"], BINDING_HTTP_REDIRECT)
        self.verified(idp, query, req.message)
        with LOCK:
            SEEN["logout_request"] = {"name_id": req.message.name_id.text, "signature_verified": True,
                                      "sig_alg": params.get("SigAlg", "")}
        response = idp.create_logout_response(req.message, [BINDING_HTTP_POST], sign=True)
        _, destination = idp.pick_binding("single_logout_service", [BINDING_HTTP_POST], "spsso",
                                          entity_id=req.message.issuer.text)
        return handler.answer(200, idp_common.post_form(destination, {
            "SAMLResponse": base64.b64encode(str(response).encode()).decode(),
            "RelayState": params.get("RelayState", "")}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--sp-metadata", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    idp_common.serve(PySAML2IdP(a.cert, a.key, a.sp_metadata, a.work), a.port, a.port_file)


if __name__ == "__main__":
    sys.exit(main())

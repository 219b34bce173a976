#!/usr/bin/python3
"""A SAML 2.0 identity provider for the tests, on Debian's python3-lasso.

  lasso_idp.py --port-file F --cert C --key K --sp-metadata URL

Serves /metadata, /sso (HTTP-Redirect; the request's signature must verify), /slo (HTTP-Redirect
LogoutRequest; signature must verify) and the test controls of idp_common. The portal's metadata
is fetched on first use, as the portal starts after the provider."""

import argparse
import base64
import datetime
import re
import sys

import lasso

import idp_common
from idp_common import LOCK, SEEN, STATE


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class LassoIdP:
    def __init__(self, cert, key, sp_metadata_url):
        self.cert = open(cert).read()
        self.key = open(key).read()
        self.sp_metadata_url = sp_metadata_url
        self.base = None
        self._server = None

    def metadata(self):
        body = "".join(l for l in self.cert.splitlines() if "-----" not in l)
        b = self.base
        return f"""<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="{b}/metadata">
  <md:IDPSSODescriptor WantAuthnRequestsSigned="true" protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>{body}</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{b}/slo"/>
    <md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:transient</md:NameIDFormat>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{b}/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
"""

    def server(self):
        if self._server is None:
            s = lasso.Server.newFromBuffers(self.metadata(), self.key, None, self.cert)
            s.signatureMethod = lasso.SIGNATURE_METHOD_RSA_SHA256
            s.addProviderFromBuffer(lasso.PROVIDER_ROLE_SP, idp_common.fetch(self.sp_metadata_url))
            self._server = s
        return self._server

    def sso(self, handler, query, params):
        login = lasso.Login(self.server())
        login.setSignatureVerifyHint(lasso.PROFILE_SIGNATURE_VERIFY_HINT_FORCE)
        login.processAuthnRequestMsg(query)  # raises when the signature does not verify
        with LOCK:
            SEEN["authn_request"] = {"id": login.request.id, "signature_verified": True,
                                     "sig_alg": params.get("SigAlg", "")}
            mode = STATE["mode"]
            attributes = dict(STATE["attributes"])
            name_id = STATE["name_id"]
            sign, encrypt = STATE["sign"], STATE["encrypt"] == "1"
        login.validateRequestMsg(True, True)
        sp = self.server().getProvider(login.remoteProviderId)
        sp.setEncryptionMode(lasso.ENCRYPTION_MODE_ASSERTION if encrypt else lasso.ENCRYPTION_MODE_NONE)
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now - datetime.timedelta(seconds=30), now + datetime.timedelta(minutes=5)
        if mode == "expired":
            start, end = now - datetime.timedelta(hours=2), now - datetime.timedelta(hours=1)
        login.buildAssertion(lasso.SAML2_AUTHN_CONTEXT_PASSWORD, iso(now), None, iso(start), iso(end))
        assertion = login.assertion
        assertion.subject.nameId.content = name_id
        if mode == "expired":
            assertion.subject.subjectConfirmation.subjectConfirmationData.notOnOrAfter = iso(end)
        if mode == "audience":
            restriction = lasso.Saml2AudienceRestriction()
            restriction.audience = "https://another.example.org/saml/metadata"
            assertion.conditions.audienceRestriction = (restriction,)
        if mode == "other-request":
            login.response.inResponseTo = "_unknown-request"
            assertion.subject.subjectConfirmation.subjectConfirmationData.inResponseTo = "_unknown-request"
        statement = lasso.Saml2AttributeStatement()
        attrs = []
        for key, values in attributes.items():
            a = lasso.Saml2Attribute()
            a.name = "urn:test:" + key
            a.friendlyName = key
            a.nameFormat = lasso.SAML2_ATTRIBUTE_NAME_FORMAT_URI
            vals = []
            for v in values:
                av = lasso.Saml2AttributeValue()
                text = lasso.MiscTextNode.newWithString(v)
                text.textChild = True  # a text value, not an element
                av.any = (text,)
                vals.append(av)
            a.attributeValue = tuple(vals)
            attrs.append(a)
        statement.attribute = tuple(attrs)
        assertion.attributeStatement = (statement,)
        # lasso always signs the assertion it builds; the Response is signed unless told otherwise.
        if mode == "unsigned" or sign == "assertion":
            login.setSignatureHint(lasso.PROFILE_SIGNATURE_HINT_FORBID)
        else:
            login.setSignatureHint(lasso.PROFILE_SIGNATURE_HINT_FORCE)
        login.buildAuthnResponseMsg()
        body = login.msgBody
        if mode == "unsigned":
            # No way to ask lasso for an unsigned assertion: its signature is cut out of the message.
            xml = base64.b64decode(body).decode()
            xml = re.sub(r"<(\w+:)?Signature\b.*?</\1?Signature>", "", xml, count=1, flags=re.S)
            body = base64.b64encode(xml.encode()).decode()
        return handler.answer(200, idp_common.post_form(
            login.msgUrl, {"SAMLResponse": body, "RelayState": login.msgRelayState or ""}))

    def slo(self, handler, query, params):
        logout = lasso.Logout(self.server())
        logout.setSignatureVerifyHint(lasso.PROFILE_SIGNATURE_VERIFY_HINT_FORCE)
        logout.processRequestMsg(query)  # raises when the signature does not verify
        with LOCK:
            SEEN["logout_request"] = {"name_id": logout.request.nameId.content, "signature_verified": True,
                                      "sig_alg": params.get("SigAlg", "")}
        # Nothing to end here (the provider keeps no sessions): answer success to the portal.
        try:
            logout.validateRequest()
        except lasso.Error:
            pass
        try:
            logout.buildResponseMsg()
        except lasso.ProfileUnknownProfileUrlError:
            # The portal takes logout responses in the HTTP-POST binding only, while lasso answers in
            # the request's binding: post the response to the portal's POST endpoint instead.
            sp = self.server().getProvider(logout.remoteProviderId)
            return handler.answer(200, idp_common.post_form(
                sp.getMetadataOne("SingleLogoutService HTTP-POST"),
                {"SAMLResponse": logout.response.exportToBase64(), "RelayState": logout.msgRelayState or ""}))
        if logout.msgBody:
            return handler.answer(200, idp_common.post_form(
                logout.msgUrl, {"SAMLResponse": logout.msgBody, "RelayState": logout.msgRelayState or ""}))
        return handler.answer(302, "", headers=[("Location", logout.msgUrl)])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--sp-metadata", required=True)
    p.add_argument("--work")
    a = p.parse_args()
    idp_common.serve(LassoIdP(a.cert, a.key, a.sp_metadata), a.port, a.port_file)


if __name__ == "__main__":
    sys.exit(main())

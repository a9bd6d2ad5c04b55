"""Reference DIGEST-MD5 client responses (RFC 2831), written apart from the
C++ code so the two can be checked against each other.

Input on stdin, one case per line, fields in hex separated by single spaces:
    challenge user password authzid digest-uri cnonce
Output, one line per case:
    hex(expected response directive list) expected-rspauth

The client this describes takes only qop "auth"; without it there is no
client nonce and no qop directive, and the response hash keeps its empty
fields. A1 uses the authorization identity (and the response names it) only
with algorithm md5-sess. The directive list ends with charset=utf-8.
"""
import hashlib
import re
import sys

DIRECTIVE = re.compile(r'\s*([^=,\s]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"[^,]*|([^,]*))\s*(?:,|$)')


def parse(text):
    values = {}
    pos = 0
    while pos < len(text):
        if text[pos] in ", \t":
            pos += 1
            continue
        m = DIRECTIVE.match(text, pos)
        if not m:
            comma = text.find(",", pos)
            pos = len(text) if comma < 0 else comma + 1
            continue
        name = m.group(1).lower()
        if m.group(2) is not None:
            value = re.sub(r"\\(.)", r"\1", m.group(2))
        else:
            value = m.group(3).strip()
        values.setdefault(name, value)
        pos = m.end()
    return values


def quote(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def h(data):
    return hashlib.md5(data).hexdigest()


def respond(challenge, user, password, authzid, uri, cnonce):
    d = parse(challenge)
    realm = d.get("realm", "")
    nonce = d.get("nonce", "")
    algorithm = d.get("algorithm", "MD5")
    offered = [q.strip().lower() for q in d["qop"].split(",")] if "qop" in d else []
    qop = "auth" if "auth" in offered else ""
    if not qop:
        cnonce = ""
    nc = "00000001"
    a1 = f"{user}:{realm}:{password}".encode()
    session = algorithm.lower() == "md5-sess"
    if session:
        a1 = hashlib.md5(a1).digest() + f":{nonce}:{cnonce}".encode()
        if authzid:
            a1 += f":{authzid}".encode()
    tail = f":{nonce}:{nc}:{cnonce}:{qop}:"
    response = h((h(a1) + tail + h(f"AUTHENTICATE:{uri}".encode())).encode())
    rspauth = h((h(a1) + tail + h(f":{uri}".encode())).encode())
    parts = [
        "username=" + quote(user),
        "realm=" + quote(realm),
        "nonce=" + quote(nonce),
        "cnonce=" + quote(cnonce),
        "nc=" + nc,
    ]
    if qop:
        parts.append("qop=" + qop)
    if uri:
        parts.append("digest-uri=" + quote(uri))
    parts.append("response=" + response)
    if session and authzid:
        parts.append("authzid=" + quote(authzid))
    parts.append("charset=utf-8")
    return ",".join(parts), rspauth


for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        continue
    fields = [bytes.fromhex(f).decode("utf-8") for f in line.split(" ")]
    text, rspauth = respond(*fields)
    print(text.encode().hex(), rspauth)

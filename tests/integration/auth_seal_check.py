#!/usr/bin/python3
"""Independent opener for a sealed credential file.

Usage: auth_seal_check.py SEALED_FILE KEY_FILE

Derives the key with HKDF-SHA256 over the SHA-256 of the key file and decrypts with AES-256-GCM,
both from python3-cryptography, then writes the plaintext to standard output byte for byte.
Exit code 1 with a message on standard error when the file cannot be opened.
"""

import base64
import binascii
import hashlib
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"nimbrook-agent/auth/v2"
FIELDS = ("version", "salt", "nonce", "ciphertext")


def read_sealed(path):
    """The sealed file is a flat mapping of plain scalars; read it without a YAML library."""
    fields = {}
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, sep, value = line.partition(":")
            if not sep or key != key.strip():
                raise ValueError("unexpected line %r" % line)
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            fields[key] = value
    missing = [k for k in FIELDS if k not in fields]
    if missing:
        raise ValueError("missing keys: %s" % ", ".join(missing))
    return fields


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sealed_path, key_path = argv[1], argv[2]
    try:
        fields = read_sealed(sealed_path)
        if fields["version"] != "2":
            raise ValueError("version %s, want 2" % fields["version"])
        salt = base64.b64decode(fields["salt"], validate=True)
        nonce = base64.b64decode(fields["nonce"], validate=True)
        ciphertext = base64.b64decode(fields["ciphertext"], validate=True)
        if len(salt) != 32 or len(nonce) != 12:
            raise ValueError("salt %d bytes, nonce %d bytes" % (len(salt), len(nonce)))
        with open(key_path, "rb") as f:
            ikm = hashlib.sha256(f.read()).digest()
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(ikm)
        plaintext = AESGCM(key).decrypt(nonce, ciphertext, None)
    except (OSError, ValueError, binascii.Error, InvalidTag) as e:
        print("auth_seal_check: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    sys.stdout.buffer.write(plaintext)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

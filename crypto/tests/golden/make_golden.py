# How the golden chunk files were made, written against the byte layout in
# chunk_format.md with an independent AES-GCM/HKDF implementation (python cryptography).
# A record, not a build step: the files are never regenerated; a reader or writer that
# no longer matches them has changed the format.
import base64, json, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes

MASTER = bytes(range(32))
SALT = bytes(range(0xA0, 0xB0))
META_NONCE = b"KQmeta-nonce"
FILE_KEY_LABEL = b"quillmar-chunk-file-key-v4"

def file_key(master, salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=FILE_KEY_LABEL).derive(master)

def meta_json(mime, name):
    return json.dumps({"mime": mime, "originalName": name}, separators=(",", ":"), ensure_ascii=False).encode()

def chunk_file(version, plain, chunk_size, mime, name, legacy=b"\x01\x02\x03\x04", legacy_n=7):
    count = max(1, -(-len(plain) // chunk_size))
    key = file_key(MASTER, SALT) if version == 4 else MASTER
    meta = META_NONCE + AESGCM(key).encrypt(META_NONCE, meta_json(mime, name), None)
    head = b"KQ" + bytes([version, 0]) + struct.pack(">IIQ", chunk_size, count, len(plain))
    if version == 4:
        head += SALT + struct.pack(">I", len(meta))
    elif version == 3:
        head += legacy + struct.pack(">II", legacy_n, len(meta))
    else:
        head += legacy + struct.pack(">I", len(meta))
    out = bytearray(head + meta)
    for i in range(count):
        nonce = struct.pack(">III", 0, i, 0)
        aad = head + struct.pack(">II", i, count)  # byte 3 is already 0 here
        out += nonce + AESGCM(key).encrypt(nonce, plain[i * chunk_size:(i + 1) * chunk_size], aad)
    out[3] = 0xFF
    return bytes(out)

def pattern(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))

SMALL = "hello, quillmar\n".encode()
open("v4_small.kq", "wb").write(chunk_file(4, SMALL, 1 << 20, "text/plain", "hello.txt"))
open("v4_empty.kq", "wb").write(chunk_file(4, b"", 1 << 20, "application/octet-stream", ""))
open("v4_multi.kq", "wb").write(chunk_file(4, pattern((1 << 20) + 5000), 1 << 20, "image/png", "ノート.png"))
open("v3_small.kq", "wb").write(chunk_file(3, pattern(20), 8, "text/markdown", "v3.md"))
open("v2_small.kq", "wb").write(chunk_file(2, pattern(20), 8, "text/markdown", "v2.md"))
png = b"\x89PNG\r\n\x1a\n" + pattern(24)
legacy_nonce = bytes(range(0x40, 0x4C))
sealed = AESGCM(MASTER).encrypt(legacy_nonce, json.dumps({"base64": base64.b64encode(png).decode()}).encode(), None)
open("legacy_png.json", "w").write(json.dumps({"nonce": legacy_nonce.hex(), "ciphertext": sealed.hex()}))
# Added later, before the writer's meta JSON moved to the record traits: texts that need
# escapes in JSON, and characters beyond ASCII.
ESCAPES_MIME = 'text/x-"q"\\'
ESCAPES_NAME = 'a"b\\c/d\n\t\b\f\r\x01\x1f\x7f é😀\u2028.txt'
open("v4_escapes.kq", "wb").write(chunk_file(4, SMALL, 1 << 20, ESCAPES_MIME, ESCAPES_NAME))

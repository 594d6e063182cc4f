"""OpenSSL's one-core AES-256-GCM rate on 1 MiB blocks, in MiB/s: the floor the
encryption benchmarks are set beside."""
import re
import subprocess

MIB = 1 << 20


def aes_gcm_one_core_mib_s():
    out = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "1048576"],
                         check=True, capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if re.match(r"(?i)^aes-256-gcm", l)][-1]
    return float(line.split()[-1].rstrip("k")) * 1000 / MIB

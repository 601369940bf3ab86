#!/usr/bin/env python3
"""Runs the PDFBox and BouncyCastle checker on a signed PDF and exits 1, saying why, unless every
signature holds what a PAdES AD-RB v1.3 signature made by this agent must: the dictionary, a byte
range over the whole file but /Contents, a CMS that verifies over it, the policy attribute (OID,
hash, SHA-256 without parameters, the policy's address), signing-certificate-v2 of the signer and
no signing-time; the last signature covering the whole file; with --certified, the first carrying
the DocMDP reference with /P 2.

usage: check_pades.py JAVA CLASSPATH FILE.pdf [--certified]"""

import json
import subprocess
import sys

POLICY_OID = "2.16.76.1.7.1.11.1.3"
POLICY_HASH = "23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60"
POLICY_URI = "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der"
EXPECTED = {
    "filter": "Adobe.PPKLite",
    "subfilter": "ETSI.CAdES.detached",
    "byte_range_valid": True,
    "gap_is_contents": True,
    "cms_detached": True,
    "cms_signature_valid": True,
    "message_digest_matches": True,
    "content_type_is_data": True,
    "has_signing_time": False,
    "has_policy": True,
    "policy_oid": POLICY_OID,
    "policy_hash_algorithm_elements": 1,
    "policy_hash": POLICY_HASH,
    "policy_uri": POLICY_URI,
    "has_signing_certificate_v2": True,
    "signing_certificate_v2_matches": True,
}


def main() -> int:
    args = [a for a in sys.argv[1:] if a != "--certified"]
    certified = "--certified" in sys.argv[1:]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    java, classpath, path = args
    run = subprocess.run([java, "-cp", classpath, "PdfSignatureCheck", path],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print(f"the checker failed ({run.returncode}): {run.stderr.strip()}")
        return 1
    signatures = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    if not signatures:
        print("no signature found")
        return 1
    problems = []
    for index, signature in enumerate(signatures, 1):
        for key, wanted in EXPECTED.items():
            if signature.get(key) != wanted:
                problems.append(f"signature {index}: {key} is {signature.get(key)!r}, not {wanted!r}")
        if not signature.get("m"):
            problems.append(f"signature {index}: no /M")
    if not signatures[-1].get("covers_whole_file"):
        problems.append("the last signature does not cover the whole file")
    if certified and signatures[0].get("docmdp_p") != 2:
        problems.append(f"the first signature's DocMDP /P is {signatures[0].get('docmdp_p')!r}, not 2")
    for problem in problems:
        print(problem)
    if not problems:
        print(f"ok: {len(signatures)} signature(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

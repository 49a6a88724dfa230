#!/usr/bin/env python3
"""Answers for the loopback classification service in the demo.

    demo_service_data.py TOP_SITES_FILE > service.json

Every popular domain of the list gets a category and a good reputation; a
handful of made-up names get categories that the demo configuration blocks
(gambling, malware) and a poor reputation, so that a demo shows both verdicts.
Categories are only labels here: 3 news, 7 gambling, 12 adult, 25 malware,
33 shopping, 41 search, 52 social, 60 video.
"""

import hashlib
import json
import sys

GOOD_CATEGORIES = [3, 33, 41, 52, 60]

BAD = {
    "casino-royale.example": ([[7, 90]], 12),
    "free-spins.example": ([[7, 80], [33, 40]], 20),
    "malware-drop.example": ([[25, 95]], 5),
    "phish-login.example": ([[25, 85], [52, 30]], 8),
}


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    urls, domains = {}, {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            name = line.strip()
            if not name or name.startswith("#"):
                continue
            # The client asks for the normalized name: no leading "www.".
            key = name[4:] if name.startswith("www.") else name
            digest = hashlib.md5(key.encode()).digest()
            cat = GOOD_CATEGORIES[digest[0] % len(GOOD_CATEGORIES)]
            entry = {"cats": [[cat, 70 + digest[1] % 30]], "reputation": 80 + digest[2] % 20, "a1cat": 1}
            urls[key] = entry
            domains[key] = {"cats": entry["cats"], "dss": entry["reputation"], "fqdn": key}
    for name, (cats, rep) in BAD.items():
        urls[name] = {"cats": cats, "reputation": rep, "a1cat": 1}
        domains[name] = {"cats": cats, "dss": rep, "fqdn": name}
    json.dump({"urls": urls, "domains": domains, "default": {"reputation": 81, "dss": 81},
               "unknown": "default"}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())

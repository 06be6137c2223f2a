"""Decodes answers with dnspython, a DNS parser that is not ours.

Reads lines "LABEL HEX" from the file named by the first argument and prints,
for each answer, "LABEL rcode=... flags=... edns=... payload=... do=..." and then
every RRset of the answer and authority sections as "LABEL section: TEXT".
An answer dnspython refuses prints "LABEL refused: REASON".
"""
import sys

import dns.flags
import dns.message
import dns.rcode


def main(path):
    with open(path) as f:
        for line in f:
            label, text = line.split()
            try:
                m = dns.message.from_wire(bytes.fromhex(text))
            except Exception as e:  # noqa: BLE001 - any refusal is the finding
                print(f"{label} refused: {type(e).__name__}: {e}")
                continue
            print(f"{label} rcode={dns.rcode.to_text(m.rcode())} flags={dns.flags.to_text(m.flags)} "
                  f"edns={m.edns} payload={m.payload} do={bool(m.ednsflags & dns.flags.DO)}")
            for section, rrsets in (("answer", m.answer), ("authority", m.authority)):
                for rrset in rrsets:
                    for rr in rrset.to_text().splitlines():
                        print(f"{label} {section}: {rr}")


if __name__ == "__main__":
    main(sys.argv[1])

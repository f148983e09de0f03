#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the frame fixtures in tests/fixtures.

  corpus/frames/  byte 0 link (0 HDLC, 1 wrapper), byte 1 cut point, then received bytes
  corpus/axdr/    byte 0 cut point, then one A-XDR value
  corpus/reply/   byte 0 flags (1 = logical names), then PDUs separated by FF FE FD
  corpus/dump/    captured bytes as the decoder tool takes them
Run: python3 make_corpus.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
SEP = b"\xff\xfe\xfd"


def frames(name):
    out, label = [], None
    for line in open(os.path.join(FIXTURES, name)):
        line = line.strip()
        if line.startswith("#"):
            label = line.lstrip("# ")
        elif line:
            out.append((label, bytes.fromhex(line)))
    return out


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    conv = frames("hdlc_conversation.hex")
    meter = [f for label, f in conv if f[3] == 0x21]  # frames addressed to client 16
    write("frames", "hdlc_meter_side", b"\x00\x40" + b"".join(meter))
    write("frames", "hdlc_whole_conversation", b"\x00\x10" + b"".join(f for _, f in conv))
    for i, (_, f) in enumerate(conv):
        write("frames", "hdlc_%02d" % i, b"\x00" + bytes([len(f) // 2]) + f)
    for i, (_, f) in enumerate(frames("hdlc_addresses.hex")):
        write("frames", "hdlc_address_%02d" % i, b"\x00\x03" + f)
    wrap = frames("wrapper_conversation.hex")
    write("frames", "wrapper_conversation", b"\x01\x09" + b"".join(f for _, f in wrap))

    apdus = frames("apdus.hex")
    for i, (_, a) in enumerate(apdus):
        write("reply", "apdu_%02d" % i, b"\x01" + a)
        if a[:2] == b"\xc4\x01" and len(a) > 4 and a[3] == 0:
            write("axdr", "value_%02d" % i, bytes([len(a)]) + a[4:])
    blocks = [f[11:-3] for label, f in conv if f[3] == 0x21 and f[11:12] == b"\xc4"]
    write("reply", "get_responses", b"\x01" + SEP.join(blocks))
    rows = frames("profile_rows.hex")[0][1]
    write("axdr", "profile_rows", b"\x40" + rows)
    write("axdr", "nested", b"\x00" + b"\x01\x01" * 40 + b"\x00")

    write("dump", "hdlc_conversation", b"".join(f for _, f in conv))
    write("dump", "wrapper_conversation", b"".join(f for _, f in wrap))
    write("dump", "apdus", b"".join(a for _, a in apdus))
    # Protected get-request of the known example, alone, in the general form and after an AARQ
    # carrying the client's system title; an AARE asking for authentication.
    title = bytes.fromhex("4D4D4D0000BC614E")
    glo = bytes.fromhex("C81E3001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B")
    write("dump", "glo_get_request", glo)
    write("dump", "general_glo", b"\xdb\x08" + title + glo[1:])
    aarq = bytes.fromhex("6029A109060760857405080101A60A0408") + title + \
        bytes.fromhex("BE10040E01000000065F1F0400007E1F04B0")
    write("dump", "aarq_then_glo", aarq + glo)
    write("dump", "aare_hls", bytes.fromhex(
        "6142A109060760857405080101A203020100A305A10302010E88020780890760857405080203"
        "AA0A8008503677524A323146BE10040E0800065F1F040000121D01F40007"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets for the command layer and the files
a sysop writes, taken from the tests and the shipped configurations.

  seeds.py SOURCE_DIR OUT_DIR

OUT_DIR/NAME gets the seeds of fuzz_NAME, for NAME in session, fidocfg, cfg,
desc and wildmat:
  session  the commands the end-to-end tests send (their C++ string literals
           passed to Cmd and CmdMulti), file by file, after a GROUP of the
           target's area, under several settings bytes;
  fidocfg  the fidoconfig texts of the unit tests and the sample lists;
  cfg      the main configuration texts of the unit tests and the shipped
           orvex.cfg files;
  desc     the shipped echo list and the unit tests' texts;
  wildmat  the wildmat table of the tests, each pattern with its name.
"""
import os
import re
import sys

ESC = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\", '"': b'"', "'": b"'", "?": b"?",
       "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}


def c_bytes(body):
    """The bytes of a C string literal's body."""
    out = bytearray()
    i = 0
    while i < len(body):
        ch = body[i]
        if ch != "\\":
            out += ch.encode("utf-8")
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif nxt in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += ESC.get(nxt, nxt.encode())
            i += 2
    return bytes(out)


LIT = r'"((?:[^"\\\n]|\\.)*)"'


def literals(text):
    """Every string literal of a C++ source, adjacent ones joined."""
    found = []
    for m in re.finditer(r'(?:%s\s*)+' % LIT, text):
        found.append(b"".join(c_bytes(b) for b in re.findall(LIT, m.group(0))))
    return found


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def write(out, name, seeds):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    n = 0
    for i, s in enumerate(dict.fromkeys(seeds)):
        with open(os.path.join(d, "seed-%04d" % i), "wb") as f:
            f.write(s)
        n += 1
    print("seeds.py: %d seeds for fuzz_%s" % (n, name))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, out = sys.argv[1], sys.argv[2]
    tests = os.path.join(src, "tests")

    # Sessions: the commands of each end-to-end test file.
    session = []
    files = [os.path.join(tests, "e2e", n) for n in sorted(os.listdir(os.path.join(tests, "e2e")))]
    files.append(os.path.join(tests, "unit", "snapshot_test.cpp"))
    group = re.compile(rb"^(GROUP|LISTGROUP) \S+", re.I)
    for path in files:
        if not path.endswith(".cpp"):
            continue
        cmds = []
        for m in re.finditer(r'\.Cmd(?:Multi)?\(\s*((?:%s\s*)+)\)' % LIT, read(path)):
            line = b"".join(c_bytes(b) for b in re.findall(LIT, m.group(1)))
            if group.match(line):
                line = group.sub(rb"\1 FUZZ.ONE" if len(cmds) % 2 == 0 else rb"\1 fuzz.two", line)
            cmds.append(line.rstrip(b"\r\n"))
        for start in range(0, len(cmds), 40):
            script = b"GROUP FUZZ.ONE\r\n" + b"\r\n".join(cmds[start:start + 40]) + b"\r\nQUIT\r\n"
            for mode in (0, 1, 2, 3, 5, 7, 9, 0x21, 0x13):
                session.append(bytes([mode]) + script)
    # The operator commands with the target's password, and both areas.
    admin = (b"GROUP fuzz.two\r\nLISTGROUP\r\nNEXT\r\nLAST\r\nGROUP FUZZ.OFF\r\n"
             b".ADMIN fuzzpw\r\n.LINES\r\n.AREAS\r\n.DOWN\r\n")
    for mode in (0x20, 0x21, 0x33):
        session.append(bytes([mode]) + admin)
    # The ids of the target's areas, asked for from another group and none.
    ids = (b"ARTICLE <abc1@2:5020/9>\r\nGROUP fuzz.two\r\nHEAD <abc2@2:5020/9>\r\n"
           b"BODY <1001@2:5020/3>\r\nSTAT <abc0@2:5020/9>\r\nOVER <abc1@2:5020/9>\r\n"
           b"HDR References <abc1@2:5020/9>\r\nNEWNEWS fuzz.* 20000101 000000 GMT\r\n"
           b"NEWGROUPS 20000101 000000\r\n")
    for mode in (0x01, 0x03, 0x05, 0x07, 0x0D):
        session.append(bytes([mode]) + ids)
    write(out, "session", session)

    # Area lists.
    fido = [s for s in literals(read(os.path.join(tests, "unit", "fidocfg_test.cpp")))
            if re.search(rb"(?i)echoarea|^set |include|ifdef|^if ", s)]
    for p in ("tests/fixtures/jam-sample/areas.cfg", "demo/fido.cfg"):
        if os.path.exists(os.path.join(src, p)):
            fido.append(open(os.path.join(src, p), "rb").read())
    # One seed with an include beside it: the text after the NUL is inc.cfg.
    fido.append(b"set d=inc\nInclude [d].cfg\nEchoArea MAIN main -b Squish\n\0"
                b"EchoAreaDefaults -b Jam -d \"x\"\nEchoArea INC inc\n")
    write(out, "fidocfg", fido)

    # Main configurations and echo lists.
    cfg_lits = literals(read(os.path.join(tests, "unit", "cfg_test.cpp")))
    cfg = [s for s in cfg_lits if b"\n" in s]
    for p in ("demo/orvex.cfg", "dist/orvex.cfg"):
        if os.path.exists(os.path.join(src, p)):
            cfg.append(open(os.path.join(src, p), "rb").read())
    cfg.append(b"ENCODING koi8\nAllow 127.0.0.0/8\nDeny ::/0\nTimeZone +0300\n")
    write(out, "cfg", cfg)
    desc = [s for s in cfg_lits if b"\n" in s]
    if os.path.exists(os.path.join(src, "demo/echolist.na")):
        desc.append(open(os.path.join(src, "demo/echolist.na"), "rb").read())
    desc.append(b"; comment\nFIDO.TEST\tThe test\tarea  \n  a  short  \nRU.GENERAL\n")
    write(out, "desc", desc)

    # Wildmats: pattern, NUL, name.
    wild = []
    text = read(os.path.join(tests, "e2e", "e2e_rfc3977_test.cpp"))
    for m in re.finditer(r'\{\s*%s\s*,\s*%s\s*,\s*(?:true|false)\s*\}' % (LIT, LIT), text):
        wild.append(c_bytes(m.group(1)) + b"\0" + c_bytes(m.group(2)))
    write(out, "wildmat", wild)
    return 0


if __name__ == "__main__":
    sys.exit(main())

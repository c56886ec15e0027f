#!/usr/bin/python3
"""Check the translated string catalog of the desktop interface.

Reads the per-language value files src/ui/core/strings/<code>.inc (one line per
key: /* KEY */ "VALUE", with QM_VENDOR_HOST_UPPER standing for the vendor's
host) and checks each against the key list:

  - one line per key, in key order, the comment equal to the key;
  - every value non-empty and drawable by the 5 x 7 font (A-Z, digits, the
    font's punctuation, the 33 accented capitals, the inverted marks, sharp
    s; lower case only where the key itself is not upper case);
  - printf conversions identical to the key's in kind and order;
  - the host macro present in a value exactly when the key names the host;
  - the fixed translations of four keys exactly as agreed;
  - the Cmd and Ctrl forms of each footer hint differing only in the shortcut;
  - each value fitting the place where the screens draw it (cell limits,
    settings rows, footer hints, the monitor's gain line).

Usage: tools/catalog-check.py [--keys FILE] [--root DIR] [--lengths] [codes...]
FILE is a UTF-8 text with one key per line (QUAYMARTEN.COM for the host);
without it the keys come from src/ui/core/catalog_keys.inc. Exit status 0 when
every check passes, 1 otherwise.
"""

import argparse
import os
import re
import sys

LOCALES = ["de", "fr", "es", "it", "pt_PT", "nl", "pl", "sv"]
HOST = "QUAYMARTEN.COM"
HOST_MACRO = "QM_VENDOR_HOST_UPPER"

PUNCT = set(" .:/-+()%?=_[],'><!*;&#~@")
ACCENTED_UPPER = set("ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜĄĆĘŁŃŚŹŻ")
ACCENTED_LOWER = set("àáâãäåçèéêëìíîïñòóôõöùúûüąćęłńśźż")
UPPER_OK = (set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") | PUNCT
            | ACCENTED_UPPER | set("¿¡ß"))
MIXED_OK = UPPER_OK | set("abcdefghijklmnopqrstuvwxyz") | ACCENTED_LOWER

CONV = re.compile(r"%(?:%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?"
                  r"(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfFgGaAcspn])")

GIVEN = {
    "DOWNLOAD": ["DOWNLOAD", "TÉLÉCHARGER", "DESCARGA", "DOWNLOAD",
                 "TRANSFERIR", "DOWNLOAD", "POBIERZ", "HÄMTA"],
    "LIVE SPEED": ["LIVE-GESCHWINDIGKEIT", "VITESSE EN DIRECT",
                   "VELOCIDAD EN VIVO", "VELOCITÀ IN TEMPO REALE",
                   "VELOCIDADE AO VIVO", "LIVE SNELHEID", "PRĘDKOŚĆ NA ŻYWO",
                   "HASTIGHET LIVE"],
    "%+.0f %% VS BEST LINK": [
        "%+.0f %% GG. BESTE LEITUNG", "%+.0f %% VS MEILLEUR LIEN",
        "%+.0f %% VS MEJOR ENLACE", "%+.0f %% VS MIGLIOR LINK",
        "%+.0f %% VS MELHOR LIGAÇÃO", "%+.0f %% T.O.V. BESTE LINK",
        "%+.0f %% VS NAJLEPSZE", "%+.0f %% MOT BÄSTA LÄNK"],
    "PEAK 5 MIN  %s": ["SPITZE 5 MIN  %s", "PIC 5 MIN  %s", "PICO 5 MIN  %s",
                       "PICCO 5 MIN  %s", "PICO 5 MIN  %s", "PIEK 5 MIN  %s",
                       "SZCZYT 5 MIN  %s", "TOPP 5 MIN  %s"],
}

# Widest text (in cells) that the screens have room for. Where the English
# key itself is wider, the English length is the limit.
T = {}


def limit(cells, *keys):
    for k in keys:
        T[k] = min(T.get(k, cells), cells)


limit(20, "MONITOR", "DOWNLOAD", "UPLOAD", "WLAN", "TRAFFIC", "DIAGNOSE",
      "SETTINGS")                                  # tab, 132 px at scale 1
limit(16, "START", "CANCEL", "SET KEYS", "CLOSE KEYS", "START OR RESUME",
      "STOP", "DELETE UPLOAD", "SAVE KEYS", "CLOSE", "FORGET", "CONNECT")
limit(10, "UP", "HOME", "NEW")                     # chooser, label from +44
limit(18, "USE THIS FILE", "USE THIS FOLDER")      # 230 px at scale 2
limit(31, "TEST EACH LINK", "TEST BUNDLED", "PING ONLY", "COPY LOG")
limit(20, "SCAN", "ALLOW", "HIDDEN", "DISCONNECT", "LOGIN PAGE")  # 126 px
limit(28, "BLOCKLIST", "BACK TO TRAFFIC")          # 180 px at scale 1
limit(25, "ADD HOST", "ADD IP", "REMOVE")          # 160 px at scale 1
limit(14, "ON BLOCKLIST")                       # traffic badge: leaves the link column room
limit(40, "REMOVE FROM BLOCKLIST?", "ADD TO BLOCKLIST?")
limit(8, "DIR", "OUT", "IN", "OPEN")               # traffic, 54 px column
limit(22, "APP")
limit(12, "PORT", "LOSS")
limit(34, "PROVIDER")
limit(52, "REMOTE HOST OR ADDRESS")
limit(24, "STATUS", "READY", "WAITING", "PINGING", "DOWNLOAD TEST",
      "UPLOAD TEST", "DONE", "FAILED", "SKIPPED", "STOPPED")
limit(16, "PING")
limit(14, "JITTER")
limit(19, "UPLOAD")
limit(15, "DATA USED")
limit(12, "CONNECTED")                             # before the band column
limit(20, "WI-FI OFF", "NOT CONNECTED")            # card status, scale 2
limit(13, "ENTERPRISE")                            # security column
limit(29, "NAME HIDDEN BY SYSTEM", "(EMPTY NAME)")
limit(46, "DOWNLOADING", "STARTING", "FETCHING TORRENT INFO",
      "CHECKING FILES", "SEEDING", "WORKING", "PASTE A LINK FIRST",
      "CHOOSE WHERE TO SAVE", "CHECK THE LINK AND CONNECTIONS",
      "THIS SOURCE IS NOT SUPPORTED", "ALLOW MOBILE DATA FOR THE SELECTED IPHONE",
      "TARGET FILE ALREADY EXISTS OR IS BUSY", "NETWORK OR DISK ERROR",
      "CHECK FAILED: DATA DID NOT VERIFY", "CONNECTION STALLED", "CANCELLED",
      "STOPPED: MOBILE DATA LIMIT OR 64 GB WEB SIZE LIMIT REACHED")
limit(92, "SKIPPED A NON-UTF-8 LINE IN MOBILE-DATA-OFF.TXT: CHECK THE MOBILE DATA BOXES",
      "READ ONLY THE FIRST 64 KB OF MOBILE-DATA-OFF.TXT: CHECK THE MOBILE DATA BOXES")  # scale 1
limit(38, "ALLOW MOBILE DATA")
limit(25, "MEASURING")                             # now panel, scale 3
limit(37, "READY  IPV4", "READY  IPV6", "READY  IPV4 + IPV6", "NO IP ADDRESS")
limit(30, "INTERNET ROUTE OK", "NO INTERNET ROUTE")
limit(19, "OPEN PAGE")
limit(38, "INSTALL UPDATE")
limit(58, "STOP KEEPS THE PARTS SENT; DELETE UPLOAD REMOVES THEM",
      "FROM THE SERVER AND FORGETS THE JOB")
limit(48, "USB STICKS NEED A DRIVER", "FOR THIS SYSTEM", "NO WI-FI ADAPTER FOUND",
      "WI-FI ADAPTERS")
limit(55, "TURN WI-FI ON TO SEE NETWORKS", "NO NETWORKS FOUND",
      "PRESS SCAN TO SEE NETWORKS")
limit(44, "JOIN A HIDDEN NETWORK")
limit(26, "PART %u OF %u")
limit(20, "ENTER TO EDIT", "ENTER TO FINISH")
limit(32, "BUCKET NAME", "DEFAULT")
limit(29, "US-EAST-1 OR AUTO")
limit(150, "HOST: THE NAME AND ITS SUBDOMAINS / IP: THIS ADDRESS (TAKES EFFECT ONCE THE EXTENSION IS ENABLED)",
      "ADDS THIS ADDRESS TO THE BLOCKLIST (TAKES EFFECT ONCE THE EXTENSION IS ENABLED)",
      "HOST: THE NAME AND ITS SUBDOMAINS / IP: THIS ADDRESS (ENFORCED ONLY BY A PROVIDER HOST)",
      "ADDS THIS ADDRESS TO THE BLOCKLIST (ENFORCED ONLY BY A PROVIDER HOST)")  # two dialog lines
limit(32, "Done")                                  # keyboard key, 194 px at scale 1
limit(50, "KEY PROFILE (KEYCHAIN)", "KEY PROFILE (KEYRING)")  # over a 300 px field
limit(82, "KEYS SAVED IN THE KEYCHAIN", "KEYS SAVED IN THE KEYRING",
      "THE KEYCHAIN REFUSED ACCESS", "THE KEYRING REFUSED ACCESS",
      "COULD NOT SAVE THE KEYS IN THE KEYCHAIN", "COULD NOT SAVE THE KEYS IN THE KEYRING",
      "THE PATH OF THIS FILE IS TOO LONG TO UPLOAD")  # upload status line, scale 2 from x 28
limit(164, "THIS NAME HOLDS CONTROL CHARACTERS; RENAME IT TO USE IT",
      "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED",
      "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; BLOCKLIST NOT SENT TO IT",
      "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; EXTENSION NOT ACTIVATED",
      "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; IT WAS NOT ACTIVATED",
      "COULD NOT START THE PROVIDER HOST ACTIVATION",
      "THE PROVIDER HOST COULD NOT BE ACTIVATED (CODE %d)",
      "THE SAVED SETTINGS COULD NOT BE READ; THE FILE IS KEPT UNTIL YOU CHANGE A SETTING",
      "THE SAVED UPLOAD FORM COULD NOT BE READ; IT IS KEPT UNTIL YOU CHANGE THE FORM",
      "THE PROVIDER HOST WAS BUSY; THE BLOCKLIST WILL BE SENT TO IT SHORTLY",
      "SAVED: ENFORCED BY THE PROVIDER HOST WHEN ONE IS INSTALLED",
      "BLOCKING IS ENFORCED ONLY BY A SEPARATELY INSTALLED PROVIDER HOST",
      "ENTER OR CLICK A ROW TO ADD IT TO THE BLOCKLIST (ENFORCED ONLY BY A PROVIDER HOST). "
      "NO BYTES PER CONNECTION YET.")              # status and note lines, scale 1 from x 28
limit(161, "SET UP THROUGH A SEPARATELY INSTALLED PROVIDER HOST, WHICH ENFORCES THE BLOCKLIST",
      "QUAYMARTEN STAYS IN THE TRAY AND TRANSFERS GO ON")  # settings help lines from x 44
limit(154, "VPN detected. Quaymarten multi-link transfers are not compatible with VPNs. Turn the VPN off for full speed.")
limit(44, "CONNECT TO %.36s", "FORGET %.36s?")     # dialog title, scale 2
limit(88, "REMOVES THE SAVED NETWORK FROM %s. MACOS ASKS FOR AN ADMIN PASSWORD NEXT.")

# Settings rows: title and value share one line at scale 2 (x 44 to 1000).
SETTINGS_ROWS = [
    ("LANGUAGE", ["< Português (Portugal) >"]),
    ("NETWORK EXTENSION", ["STATUS UNKNOWN", "NOT IN THIS BUILD",
                           "NOT ACTIVE - ENTER: ACTIVATE", "ACTIVATING...",
                           "WAITING FOR APPROVAL - ENTER: OPEN SETTINGS",
                           "ACTIVE", "ACTIVATION FAILED - ENTER: RETRY",
                           "RESTART THE MAC TO FINISH", "NO PROVIDER HOST INSTALLED",
                           "WAITING FOR APPROVAL IN THE PROVIDER HOST",
                           "RESTART THE COMPUTER TO FINISH"]),
    ("PROVIDER HOST", ["STATUS UNKNOWN", "NO PROVIDER HOST INSTALLED",
                       "NOT ACTIVE - ENTER: ACTIVATE", "ACTIVATING...",
                       "WAITING FOR APPROVAL IN THE PROVIDER HOST", "ACTIVE",
                       "ACTIVATION FAILED - ENTER: RETRY", "RESTART THE COMPUTER TO FINISH"]),
    ("MOBILE DATA LIMIT", ["< %u MB >", "< NO LIMIT >"]),
    ("START AT LOGIN", ["OFF", "ON", "NEEDS APPROVAL IN SYSTEM SETTINGS",
                        "NOT AVAILABLE"]),
    ("KEEP RUNNING AFTER CLOSING THE WINDOW", ["ON", "OFF"]),
    ("START IN FULL SCREEN", ["ON", "OFF"]),
    ("UPDATES", ["ENTER: CHECK NOW", "NOT IN THIS BUILD",
                 "WAITING FOR THE DIAGNOSE TEST", "CHECKING...",
                 "UP TO DATE (%s)", "NO RELEASE PUBLISHED YET",
                 "CHECK FAILED - ENTER: RETRY",
                 "DOWNLOADING THE UPDATE... %u%%", "PREPARING THE UPDATE...",
                 "INSTALLED - RESTART QUAYMARTEN TO USE IT"]),
    ("CHECK FOR UPDATES AT LAUNCH", ["ON", "OFF"]),
    ("GET BROWSER EXTENSION", ["ENTER: OPEN"]),
]
SETTINGS_WIDTH = 77
FOOTER_WIDTH = 164

# Cells a conversion is assumed to take when a filled format is measured.
SAMPLE = {"s": 8, "d": 3, "u": 5, "lu": 3, "llu": 5, "zu": 4, "f": 4}


def cells(text):
    n = 0
    for ch in text:
        if 0x300 <= ord(ch) <= 0x36F:
            continue
        n += 2 if ch == "ß" else 1
    return n


def filled_cells(text):
    def one(m):
        c = m.group(0)
        if c == "%%":
            return "%"
        w = re.search(r"\.(\d+)s$", c)
        if w:
            return "x" * min(int(w.group(1)), 12)
        conv = re.search(r"(hh|h|ll|l|z|j|t|L)?([a-zA-Z])$", c)
        key = (conv.group(1) or "") + conv.group(2)
        return "x" * SAMPLE.get(key, SAMPLE.get(conv.group(2), 4))
    return cells(CONV.sub(one, text))


def conversions(text):
    return CONV.findall(text)


def c_literal(body, where, errors):
    """Decode the body of a C string literal; only plain characters are used."""
    if "\\" in body:
        errors.append(f"{where}: escape sequence in literal")
    if "??" in body:
        errors.append(f"{where}: '??' would read as a trigraph in older C")
    return body


def parse_concat(text, where, errors):
    """Parse a sequence of string literals and the host macro."""
    out = []
    pos = 0
    tok = re.compile(r'\s*(?:"((?:[^"\\]|\\.)*)"|(' + HOST_MACRO + r'))')
    while pos < len(text):
        m = tok.match(text, pos)
        if not m:
            if text[pos:].strip() == "":
                break
            errors.append(f"{where}: cannot parse {text[pos:]!r}")
            return None
        if m.group(2):
            out.append(HOST)
        else:
            out.append(c_literal(m.group(1), where, errors))
        pos = m.end()
    return "".join(out)


def load_keys(args, errors):
    if args.keys:
        with open(args.keys, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.rstrip("\n") != ""]
    path = os.path.join(args.root, "src/ui/core/catalog_keys.inc")
    keys = []
    if not os.path.exists(path):
        errors.append(f"{path} not found: pass the key list with --keys")
        return keys
    with open(path, encoding="utf-8") as f:
        for no, line in enumerate(f, 1):
            s = line.strip()
            if not s or s.startswith("//") or s.startswith("/*"):
                continue
            if not s.endswith(","):
                errors.append(f"{path}:{no}: line does not end with a comma")
                continue
            k = parse_concat(s[:-1], f"{path}:{no}", errors)
            if k is not None:
                keys.append(k)
    return keys


LINE = re.compile(r"^/\* (.*) \*/ (.*),$")


def check_locale(code, idx, keys, root, errors, lengths):
    path = os.path.join(root, "src/ui/core/strings", code + ".inc")
    try:
        with open(path, encoding="utf-8") as f:
            raw = f.read()
    except OSError as e:
        errors.append(f"{path}: {e}")
        return None
    lines = raw.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        errors.append(f"{path}: no newline at the end")
    if len(lines) != len(keys):
        errors.append(f"{path}: {len(lines)} lines, expected {len(keys)}")
    values = {}
    for no, (line, key) in enumerate(zip(lines, keys), 1):
        where = f"{path}:{no}"
        m = LINE.match(line)
        if not m:
            errors.append(f"{where}: not of the form /* KEY */ \"VALUE\",")
            continue
        if m.group(1) != key:
            errors.append(f"{where}: comment {m.group(1)!r} is not the key {key!r}")
            continue
        lit = m.group(2)
        value = parse_concat(lit, where, errors)
        if value is None:
            continue
        values[key] = value
        if value == "":
            errors.append(f"{where}: empty value")
            continue
        if (HOST_MACRO in lit) != (HOST in key):
            errors.append(f"{where}: host macro must appear exactly where the key names the host")
        if HOST in value and HOST_MACRO not in lit:
            errors.append(f"{where}: host written literally instead of {HOST_MACRO}")
        upper_key = key == key.upper()
        allowed = UPPER_OK if upper_key else MIXED_OK
        bad = sorted({ch for ch in value if ch not in allowed})
        if bad:
            errors.append(f"{where}: characters the font cannot draw here: "
                          + " ".join(f"{ch!r}(U+{ord(ch):04X})" for ch in bad))
        if "  " in key and "  " not in value:
            errors.append(f"{where}: the key's double-space gap is missing")
        kc, vc = conversions(key), conversions(value)
        if kc != vc:
            errors.append(f"{where}: conversions {vc} differ from the key's {kc}")
        stray = CONV.sub("", value)
        if "%" in stray:
            errors.append(f"{where}: stray '%' outside a conversion")
        if value != value.strip():
            errors.append(f"{where}: leading or trailing space")
        if key in GIVEN and value != GIVEN[key][idx]:
            errors.append(f"{where}: given value must be {GIVEN[key][idx]!r}, is {value!r}")
        if key in T:
            lim = max(T[key], filled_cells(key))
            if filled_cells(value) > lim:
                errors.append(f"{where}: {value!r} takes {filled_cells(value)} cells, room for {lim}")
        if lengths and filled_cells(value) > max(filled_cells(key), 1) * 1.6 + 6:
            print(f"note {where}: {filled_cells(value)} cells for {filled_cells(key)}: {value}")
    # Footer hints, and their Ctrl forms.
    for key in keys:
        if key.startswith("ARROWS OR D-PAD MOVE") and key in values:
            v = values[key]
            if filled_cells(v) > FOOTER_WIDTH:
                errors.append(f"{path}: footer hint takes {filled_cells(v)} cells "
                              f"(room for {FOOTER_WIDTH}): {v}")
            if "CMD+1-7" in key:
                ctrl = key.replace("CMD+1-7", "CTRL+1-7")
                if ctrl in values and values[ctrl] != v.replace("CMD+1-7", "CTRL+1-7"):
                    errors.append(f"{path}: Ctrl form of {key!r} is not its Cmd form "
                                  "with CTRL+1-7")
                if "CMD+1-7" not in v:
                    errors.append(f"{path}: CMD+1-7 missing in {v!r}")
    # Monitor gain line: the gain text (scale 2) ends 16 px left of its label
    # (scale 1, right-aligned to x 1000) and must start right of "LIVE SPEED"
    # (scale 2 from x 78), whose accent marks reach into the gain line's rows.
    need = ("DOWN +%.0f %%", "%sUP +%.0f %%", "LIVE SPEED",
            "GAIN LAST 5 MIN VS BEST SINGLE LINK (ESTIMATE)")
    if all(k in values for k in need):
        gain = (values[need[0]].replace("%.0f", "87").replace("%%", "%")
                + values[need[1]].replace("%s", "   ").replace("%.0f", "40")
                .replace("%%", "%"))
        left = 984 - 12 * cells(gain) - 6 * cells(values[need[3]])
        right = 78 + 12 * cells(values[need[2]])
        if left < right:
            errors.append(f"{path}: monitor gain line starts at x {left}, over "
                          f"the live speed title ending at x {right}")
    for title, vals in SETTINGS_ROWS:
        if title not in values:
            continue
        for val in vals:
            shown = values.get(val, val)
            total = filled_cells(values[title]) + filled_cells(shown)
            if total > SETTINGS_WIDTH:
                errors.append(f"{path}: settings row {values[title]!r} with value "
                              f"{shown!r} takes {total} cells (room for {SETTINGS_WIDTH})")
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--keys", help="key list, one per line")
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--lengths", action="store_true",
                    help="also list values much longer than their key")
    ap.add_argument("codes", nargs="*", default=LOCALES)
    args = ap.parse_args()
    errors = []
    keys = load_keys(args, errors)
    if not keys:
        print("\n".join(errors) or "no keys")
        return 1
    if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
        errors.append("keys are not in byte order")
    if len(set(keys)) != len(keys):
        errors.append("duplicate keys")
    for k in keys:
        if HOST not in k and CONV.sub("", k).count("%"):
            errors.append(f"key with a stray '%': {k!r}")
    for code in args.codes:
        if code not in LOCALES:
            errors.append(f"unknown locale {code}")
            continue
        check_locale(code, LOCALES.index(code), keys, args.root, errors, args.lengths)
    for e in errors:
        print(e)
    print(f"{len(keys)} keys, {len(args.codes)} locale(s): "
          + ("OK" if not errors else f"{len(errors)} problem(s)"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

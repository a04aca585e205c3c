#!/usr/bin/python3
# Checks the EVTX files that xml2evtx writes against two independent readers that Debian
# ships: evtxexport (libevtx-utils, C) and the Evtx module of python3-evtx. Every record of
# each file must come back from both, in order, with python-evtx's record numbers counting up
# from the first, and hold the same element tree as its event in the XML log: names,
# namespaces, attributes and texts. Blanks between elements are layout and do not count. A
# file whose SystemTime values are FILETIME values, as Windows writes them, must give the
# same instants.
#
# libevtx 20181227, which evtxexport uses, drops line breaks from values, renders characters
# outside the Basic Multilingual Plane as other characters, and fails on a value that is a
# single "&", "<" or ">" and on empty attribute values. The comparison with evtxexport
# allows for the first two; the test data hold none of the last two (the unit tests of the
# reader show what becomes of them).
#
# usage: xml2evtx_crosscheck.py XML2EVTX GEN_AUDITLOG
import datetime
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import Evtx.Evtx as evtx

ONTAP = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog"
WIN = "http://schemas.microsoft.com/win/2004/08/events/event"
NO_NAMESPACE = "urn:xml2evtx:no-namespace"
STORED_IDS = ["4656", "4624", "4625", "4634", "4659", "4660", "4663", "4719", "4907"]

XML2EVTX, GEN = sys.argv[1], sys.argv[2]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, file=sys.stderr)


def event(event_id, data, system_extra="", time="2026-01-01T00:00:00.000000000Z"):
    return (
        '<Event><System><Provider Name="NetApp-Security-Auditing" '
        'Guid="{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"/>'
        f"<EventID>{event_id}</EventID><EventName>n</EventName><Version>1</Version>"
        "<Source>CIFS</Source><Level>0</Level><Opcode>0</Opcode>"
        "<Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
        f'<TimeCreated SystemTime="{time}"/><Correlation/><Channel>Security</Channel>'
        f"<Computer>c/svm1</Computer><ComputerUUID>u/1</ComputerUUID><Security/>{system_extra}"
        f"</System><EventData>{data}</EventData></Event>\n"
    )


# Every stored event type, an unmapped one, odd values, empty and missing elements.
ODD_EVENTS = [
    event(i, f'<Data Name="SubjectUserName">user{i}</Data><Data Name="ObjectType">File</Data>')
    for i in STORED_IDS
] + [
    event("5145", '<Data Name="ShareName">\\\\*\\share</Data>'),
    event(
        "4663",
        '<Data Name="SubjectUserName">M&#xfc;ller &amp; S&#xf6;hne &lt;adm&gt; "q" \'a\'</Data>'
        '<Data Name="ObjectName">(vol1);/d/&#x65E5;&#26412;_&#x1F600;.txt</Data>'
        '<Data Name="ObjectType"> </Data><Data Name="HandleID"></Data><Data Name="Empty"/>'
        '<Data Name="Tab">a&#9;b&#10;c&#13;d</Data><Data Name="CData"><![CDATA[x<y>&z]]></Data>'
        '<Data Name="Entity">&who;</Data><Data Name="Spaced">  two  </Data>'
        '<Data Name="Lang" xml:lang="de">Stra&#xdf;e</Data>',
    ),
    # Decoys in no namespace and in another one; a header element left out.
    event(
        "4624",
        '<Data xmlns="" Name="ObjectType">Stream</Data>'
        '<x:Data xmlns:x="urn:example:other" Name="IpAddress">decoy</x:Data>'
        '<Data Name="IpAddress">192.0.2.1</Data>',
        time="2026-01-01T02:00:00.5+02:00",
    ).replace("<Level>0</Level>", ""),
    '<Event><System><EventID>4634</EventID></System></Event>\n',  # no EventData, no time
    "<Event><EventData/></Event>\n",  # no System
    "<Event/>\n",
]
ODD_LOG = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<!DOCTYPE Events [ <!ENTITY who "R&#38;#38;D &#233;quipe"> ]>\n'
    f'<Events xmlns="{ONTAP}">\n' + "".join(ODD_EVENTS) + "</Events>\n"
)


def split_tag(tag):
    if tag.startswith("{"):
        uri, local = tag[1:].split("}", 1)
        return uri, local
    return "", tag


def blank(s):
    return s is None or s.strip(" \t\r\n") == ""


def canon(e, map_uri, value, times=None):
    """A comparable form of an element: blanks between elements dropped, values mapped.
    With `times`, SystemTime values go there (as read by read_time) instead."""
    uri, local = split_tag(e.tag)
    attrs = []
    for k, v in e.attrib.items():
        if times is not None and k == "SystemTime":
            times.append(read_time(v))
            v = "(time)"
        attrs.append((k, value(v)))
    kids = list(e)
    text = "" if kids and blank(e.text) else value(e.text or "")
    children = []
    for k in kids:
        children.append(canon(k, map_uri, value, times))
        if not blank(k.tail):
            children.append(("tail", value(k.tail)))
    return (map_uri(uri), local, tuple(sorted(attrs)), text, tuple(children))


TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)(?:[.,](\d+))?(Z|[+-]\d\d:\d\d)?$")


def read_time(text):
    """Microseconds since 1970 (digits after the sixth dropped); a time without an offset is
    UTC, which python-evtx writes; None when the text is no such time."""
    m = TIME.match(text)
    if not m:
        return None
    y, mo, d, h, mi, sec = (int(g) for g in m.groups()[:6])
    micros = int(((m.group(7) or "") + "000000")[:6])
    offset = 0
    zone = m.group(8)
    if zone and zone != "Z":
        offset = (int(zone[1:3]) * 60 + int(zone[4:6])) * (1 if zone[0] == "+" else -1)
    days = (datetime.date(y, mo, d) - datetime.date(1970, 1, 1)).days
    return ((days * 24 + h) * 60 + mi - offset) * 60_000_000 + sec * 1_000_000 + micros


def same(s):
    return s


def line_breaks_as_xml_reads_them(s):
    return s.replace("\r\n", "\n").replace("\r", "\n")


def as_libevtx_renders(s):
    s = s.replace("\r", "").replace("\n", "")
    return "".join("\ufffd" if ord(c) > 0xFFFF else c for c in s)


def expected_events(xml_paths, value, times=None):
    def map_uri(uri):
        return WIN if uri == ONTAP else NO_NAMESPACE if uri == "" else uri

    events = []
    for path in xml_paths:
        root = ET.parse(path).getroot()
        events += [canon(e, map_uri, value, times) for e in root if e.tag == "{%s}Event" % ONTAP]
    return events


def read_python_evtx(path, times=None):
    numbers, events = [], []
    with evtx.Evtx(path) as log:
        for record in log.records():
            numbers.append(record.record_num())
            tree = ET.fromstring(record.xml())
            events.append(canon(tree, same, line_breaks_as_xml_reads_them, times))
    return numbers, events


def read_evtxexport(path, times=None):
    out = subprocess.run(
        ["evtxexport", "-f", "xml", path], capture_output=True, text=True, check=False
    )
    if out.returncode != 0:
        fail(f"evtxexport {path}: exit {out.returncode}: {out.stderr.strip()}")
    unreadable = re.findall(r"Unable to export record: (\d+)", out.stdout + out.stderr)
    events, current = [], None
    for line in out.stdout.splitlines():
        if current is None and line.startswith("<Event"):
            current = []
        if current is not None:
            current.append(line)
            if line == "</Event>" or (len(current) == 1 and line.endswith("/>")):
                tree = ET.fromstring("\n".join(current))
                events.append(canon(tree, same, as_libevtx_renders, times))
                current = None
    return unreadable, events


def run(args):
    out = subprocess.run(args, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(args)}: exit {out.returncode}\n{out.stderr}")
    return out.stdout


def check(name, evtx_path, xml_paths, first_record=1, filetimes=False):
    """With `filetimes`, the SystemTime values (written as FILETIME values, rendered in each
    reader's own form) are compared as instants: exactly with evtxexport, and within 2 us with
    python-evtx, which computes them in floating point."""
    failed_before = len(failures)
    want_times = [] if filetimes else None
    want_python = expected_events(xml_paths, line_breaks_as_xml_reads_them, want_times)
    want_libevtx = expected_events(xml_paths, as_libevtx_renders, [] if filetimes else None)
    times = [] if filetimes else None
    numbers, got = read_python_evtx(evtx_path, times)
    want_numbers = list(range(first_record, first_record + len(want_python)))
    if numbers != want_numbers:
        fail(f"{name}: python-evtx record numbers {numbers[0:1]}..{numbers[-1:]} ({len(numbers)})"
             f" != {want_numbers[0:1]}..{want_numbers[-1:]} ({len(want_numbers)})")
    compare(name, "python-evtx", got, want_python)
    compare_times(name, "python-evtx", times, want_times, 2)
    times = [] if filetimes else None
    unreadable, got = read_evtxexport(evtx_path, times)
    if unreadable:
        fail(f"{name}: evtxexport cannot export records {unreadable}")
    compare(name, "evtxexport", got, want_libevtx)
    compare_times(name, "evtxexport", times, want_times, 0)
    if len(failures) == failed_before:
        print(f"ok: {name}: {len(want_python)} records")


def compare(name, reader, got, want):
    if len(got) != len(want):
        fail(f"{name}: {reader} read {len(got)} records, want {len(want)}")
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            fail(f"{name}: {reader}: record {i + 1} differs:\n  got  {g}\n  want {w}")
            break


def compare_times(name, reader, got, want, tolerance_us):
    if got is None:
        return
    if None in want or len(got) != len(want):
        fail(f"{name}: {reader}: {len(got)} times, want {len(want)} (all readable)")
        return
    for i, (g, w) in enumerate(zip(got, want)):
        if g is None or abs(g - w) > tolerance_us:
            fail(f"{name}: {reader}: SystemTime {i + 1} is {g}, want {w} (us since 1970)")
            return


def split_log(path, first_part, out_a, out_b):
    """Writes the first `first_part` events of the log to out_a and the rest to out_b."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head = text[: text.index(">", text.index("<Events")) + 1]
    body = re.findall(r"<Event\b[^>]*>.*?</Event>", text, flags=re.S)
    for out, part in ((out_a, body[:first_part]), (out_b, body[first_part:])):
        with open(out, "w", encoding="utf-8") as f:
            f.write(head + "\n" + "\n".join(part) + "\n</Events>\n")


with tempfile.TemporaryDirectory() as tmp:
    odd = os.path.join(tmp, "odd.xml")
    with open(odd, "w", encoding="utf-8") as f:
        f.write(ODD_LOG)
    path = os.path.join(tmp, "odd.evtx")
    summary = run([XML2EVTX, odd, path, "--summary"])
    if '"chunks": 1' not in summary:
        fail(f"odd values: expected one chunk: {summary}")
    check("odd values, one chunk", path, [odd])

    # Many events of every kind, with the generator's unusual XML; chunks as full as they go,
    # and chunks of seven records.
    log = os.path.join(tmp, "mix.xml")
    ids = ",".join(STORED_IDS + ["5145", "4670"])
    run([GEN, "--events", "600", "--seed", "7", "--mix", ids, "--tricky", "0.3", "-o", log])
    path = os.path.join(tmp, "mix.evtx")
    summary = run([XML2EVTX, log, path, "--summary"])
    if re.search(r'"chunks": (\d+)', summary) is None or '"chunks": 1}' in summary:
        fail(f"generated log: expected several chunks: {summary}")
    check("generated log, full chunks", path, [log])
    run([XML2EVTX, log, path, "--chunk-records", "7"])
    check("generated log, chunks of 7", path, [log])

    run([XML2EVTX, log, path, "--filetime-system-time"])
    check("generated log, SystemTime as FILETIME", path, [log], filetimes=True)

    # A file written in two goes, the second continuing the first one's last chunk.
    part_a, part_b = os.path.join(tmp, "a.xml"), os.path.join(tmp, "b.xml")
    split_log(log, 400, part_a, part_b)
    path = os.path.join(tmp, "appended.evtx")
    run([XML2EVTX, part_a, path, "--first-record", "500"])
    run([XML2EVTX, part_b, path, "--append"])
    check("appended, from record 500", path, [part_a, part_b], first_record=500)

if failures:
    print(f"{len(failures)} failed", file=sys.stderr)
    sys.exit(1)

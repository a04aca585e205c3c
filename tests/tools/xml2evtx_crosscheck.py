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
# Files written with the Windows options (typed values, optional substitutions, records padded
# to a chunk's end, namespaces kept) are checked through evtx_tree.py: python3-evtx's tree of
# every record must equal what xml2evtx meant to write, the tree evtx_tree.py makes of the XML
# input; evtxexport's must equal it too, except where libevtx is known to be wrong, each such
# case skipped by name and counted.
#
# usage: xml2evtx_crosscheck.py XML2EVTX GEN_AUDITLOG
import collections
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import Evtx.Evtx as evtx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evtx_tree  # noqa: E402

ONTAP = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog"
WIN = "http://schemas.microsoft.com/win/2004/08/events/event"
NO_NAMESPACE = "urn:xml2evtx:no-namespace"
STORED_IDS = ["4656", "4624", "4625", "4634", "4659", "4660", "4663", "4719", "4907"]

XML2EVTX, GEN = sys.argv[1], sys.argv[2]
# The service's own reader, as evtx-records prints what it makes of each record: when given,
# its trees must be those xml2evtx meant to write, and python3-evtx's, for every record.
EVTX_RECORDS = sys.argv[3] if len(sys.argv) > 3 else None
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



EVTX_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "evtx_tree.py")
LIBEVTX_SKIPS = {
    "tail": "record ends in its chunk's last 3 bytes: libevtx passes over it",
    "attribute": "attribute value empty or holding \" & or <: libevtx loses the record",
    "non-bmp": "value beyond the Basic Multilingual Plane: libevtx alters it",
    "non-character": "U+103FD or U+103FE, which libevtx turns into a non-character: the record"
    " is lost",
    "line break": "value with CR or LF: libevtx drops or changes line breaks",
    "hex": "typed hex value: libevtx pads it with zeros",
}


def records_at_chunk_end(path):
    """Numbers of the records that end in the last 3 bytes of their chunk."""
    out = set()
    with evtx.Evtx(path) as log:
        for chunk in log.chunks():
            for record in chunk.records():
                end = record.offset() - chunk.offset() + record.length()
                if 65536 - end <= 3:
                    out.add(record.record_num())
    return out


def libevtx_loses(tree, parent_ns=""):
    """Why libevtx cannot render the record of `tree`: a key of LIBEVTX_SKIPS, or None."""
    if tree["ns"] == "" and parent_ns != "":
        return "attribute"  # xmlns=""
    texts = [c for c in tree["children"] if isinstance(c, str)]
    for value in [v for _, v in tree["attrs"]] + texts:
        # libevtx puts characters beyond the BMP 0x3ff code points too low.
        if "\U000103fd" in value or "\U000103fe" in value:
            return "non-character"
    for _, value in tree["attrs"]:
        if value == "" or any(c in value for c in "\"&<"):
            return "attribute"
    for child in tree["children"]:
        if isinstance(child, dict):
            why = libevtx_loses(child, tree["ns"])
            if why:
                return why
    return None


def compare_libevtx(got, want, path, skipped):
    """The first difference between evtxexport's tree and the intended one, allowing for what
    libevtx is known to get wrong (counted in `skipped`); None when there is none."""
    def same(g, w):
        if any(ord(c) > 0xFFFF for c in w):
            skipped["non-bmp"] += 1
            return True
        if "\r" in w or "\n" in w:
            skipped["line break"] += 1
            return True
        if g != w and evtx_tree.PY_HEX.match(g) and evtx_tree.WIN_HEX.match(w) \
                and int(g, 16) == int(w, 16):
            skipped["hex"] += 1
            return True
        return g == w

    here = f"{path}/{want['name']}"
    if (got["name"], got["ns"]) != (want["name"], want["ns"]):
        return f"{here}: element {got['name']} {got['ns']}"
    if [k for k, _ in got["attrs"]] != [k for k, _ in want["attrs"]]:
        return f"{here}: attributes {got['attrs']} != {want['attrs']}"
    for (k, g), (_, w) in zip(got["attrs"], want["attrs"]):
        if not same(g, w):
            return f"{here}@{k}: {g!r} != {w!r}"
    got_kids = [c for c in got["children"] if isinstance(c, dict)]
    want_kids = [c for c in want["children"] if isinstance(c, dict)]
    got_text = "".join(c for c in got["children"] if isinstance(c, str))
    want_text = "".join(c for c in want["children"] if isinstance(c, str))
    if not same(got_text, want_text):
        return f"{here}: text {got_text!r} != {want_text!r}"
    if len(got_kids) != len(want_kids):
        return f"{here}: {len(got_kids)} child elements, want {len(want_kids)}"
    for i, (g, w) in enumerate(zip(got_kids, want_kids)):
        diff = compare_libevtx(g, w, f"{here}[{i}]", skipped)
        if diff:
            return diff
    return None


def evtxexport_items(path):
    """What evtxexport prints for each record it sees, in order: an element tree, "lost" (it
    says it cannot export the record) or "unreadable" (it prints XML that does not parse)."""
    out = subprocess.run(
        ["evtxexport", "-f", "xml", path], capture_output=True, text=True, check=False
    )
    if out.returncode != 0:
        fail(f"evtxexport {path}: exit {out.returncode}: {out.stderr.strip()}")
    items, current = [], None
    for line in out.stdout.splitlines():
        if current is None and re.match(r"Unable to export record: \d+", line):
            items.append("lost")
            continue
        if current is None and line.startswith("<Event"):
            current = []
        if current is not None:
            current.append(line)
            if line == "</Event>" or (len(current) == 1 and line.endswith("/>")):
                try:
                    root = ET.fromstring("\n".join(current))
                    items.append(evtx_tree.source_tree(root, lambda uri: uri))
                except ET.ParseError:
                    items.append("unreadable")
                current = None
    return items


def check_trees(name, evtx_path, xml_paths, options=(), first_record=1):
    """python3-evtx's trees of every record must be those xml2evtx meant to write, and so must
    evtxexport's, but for the named cases where libevtx is known to be wrong."""
    failed_before = len(failures)
    mode = "keep" if "keep" in options else "windows"
    want_path = evtx_path + ".source.jsonl"
    with open(want_path, "w", encoding="utf-8") as f:
        number = first_record
        for xml_path in xml_paths:
            for item in evtx_tree.source(xml_path, mode, number):
                f.write(json.dumps(item, ensure_ascii=False) + "\n")
                number += 1
    got_path = evtx_path + ".python.jsonl"
    with open(got_path, "w", encoding="utf-8") as f:
        f.write(run(["/usr/bin/python3", EVTX_TREE, "python", evtx_path]))
    diff = subprocess.run(["/usr/bin/python3", EVTX_TREE, "compare", want_path, got_path],
                          capture_output=True, text=True, check=False)
    if diff.returncode != 0:
        fail(f"{name}: python3-evtx differs from the source:\n{diff.stdout}{diff.stderr}")
    want = evtx_tree.load(want_path)
    if EVTX_RECORDS:
        ours_path = evtx_path + ".ours.jsonl"
        with open(ours_path, "w", encoding="utf-8") as f:
            f.write(run([EVTX_RECORDS, evtx_path]))
        for other, label in ((want_path, "the source"), (got_path, "python3-evtx")):
            diff = subprocess.run(["/usr/bin/python3", EVTX_TREE, "compare", other, ours_path],
                                  capture_output=True, text=True, check=False)
            if diff.returncode != 0:
                fail(f"{name}: the service's reader differs from {label}:\n{diff.stdout}"
                     f"{diff.stderr}")

    skipped = collections.Counter()
    at_end = records_at_chunk_end(evtx_path)
    seen = [n for n in sorted(want) if n not in at_end]
    skipped["tail"] += len(want) - len(seen)
    items = evtxexport_items(evtx_path)
    if len(items) != len(seen):
        fail(f"{name}: evtxexport gave {len(items)} records, want {len(seen)}")
    for number, item in zip(seen, items):
        why = libevtx_loses(want[number])
        if why:
            skipped[why] += 1
            continue
        if isinstance(item, str):
            fail(f"{name}: evtxexport: record {number} is {item}")
            break
        difference = compare_libevtx(item, want[number], "", skipped)
        if difference:
            fail(f"{name}: evtxexport: record {number}: {difference}")
            break
    if len(failures) == failed_before:
        skips = "; ".join(f"{LIBEVTX_SKIPS[k]}: {v}" for k, v in sorted(skipped.items()))
        print(f"ok: {name}: {len(want)} records" + (f" (evtxexport skipped: {skips})" if skips
                                                     else ""))


# Values that test a reader: markup characters, line breaks, empty values and attributes,
# characters beyond the BMP, long values, and values that Windows types.
def windows_event(event_id, data, time="2026-01-01T00:00:00.123456700Z", xmlns=""):
    return (
        f'<Event{xmlns}><System><Provider Name="NetApp-Security-Auditing" '
        'Guid="{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"/>'
        f"<EventID>{event_id}</EventID><EventName>n</EventName><Version>1</Version>"
        "<Source>CIFS</Source><Level>0</Level><Opcode>0</Opcode>"
        "<Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
        f'<TimeCreated SystemTime="{time}"/><Correlation/><Channel>Security</Channel>'
        "<Computer>c/svm1</Computer><ComputerUUID>u/1</ComputerUUID><Security/>"
        f"</System><EventData>{data}</EventData></Event>\n"
    )


def data(name, value):
    return f'<Data Name="{name}">{value}</Data>'


VALUE_EVENTS = [
    windows_event("4663", data("SubjectUserSid", "S-1-5-21-3623811015-3361044348-30300820-1013")
                  + data("TargetUserSid", "S-1-5-18") + data("AccessMask", "0x100")
                  + data("HandleID", "0x1234567890ab") + data("Zero", "0x0")
                  + data("Padded", "0x0100") + data("Upper", "0xABC")
                  + data("Guid", "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}")
                  + data("LowerGuid", "{3cb2a168-fe19-4a4e-bdad-dcf422f13473}")
                  + data("NotSid", "S-1-5-021") + data("Number", "4294967296")),
    windows_event("4663", data("ObjectName", "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;")
                  + '<Data Name="Quoted" q="say &quot;x&quot;">v</Data>'
                  + '<Data Name="Amp" q="a&amp;b">v</Data>'
                  + '<Data Name="Lt" q="a&lt;b">v</Data>'
                  + '<Data Name="Apos" q="it&apos;s &gt;">v</Data>'),
    windows_event("4663", data("CR", "a&#13;b") + data("CRLF", "a&#13;&#10;b")
                  + data("LF", "&#10;") + data("Tab", "a&#9;b")),
    windows_event("4663", data("Empty", "") + '<Data Name="EmptyAttr" e="">x</Data>'
                  + data("", "no name") + data("Space", " ")),
    windows_event("4663", data("Emoji", "&#x1F600; &#x10FFFF; &#x103FE; &#x10000;")
                  + '<Data Name="EmojiAttr" e="&#x1F600;">x</Data>'),
    windows_event("4663", data("Long", "L" * 31000)),
    windows_event("4663", data("Time", "9 digits"), time="2026-01-01T00:00:00.000000000Z"),
    windows_event("4663", data("Time", "not typed"), time="2026-01-01T00:00:00.123456789Z"),
    windows_event("4663", data("Time", "6 digits"), time="2026-01-01T00:00:00.123456Z"),
    windows_event("4624", '<Data xmlns="" Name="ObjectType">Stream</Data>'
                  + '<x:Data xmlns:x="urn:example:other" x:Name="IpAddress">decoy</x:Data>'
                  + '<Data Name="Lang" xml:lang="de">Stra&#xdf;e</Data>'),
    '<Event><System><EventID>4634</EventID><Level>4</Level></System></Event>\n',
    "<Event/>\n",
]


def values_log(keep):
    """The value events in ONTAP's namespace; with `keep`, some in no namespace too."""
    events = list(VALUE_EVENTS)
    if keep:
        events += [e.replace("<Event", '<Event xmlns=""', 1) for e in VALUE_EVENTS[:3]]
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<Events xmlns="{ONTAP}">\n' + "".join(events) + "</Events>\n"
    )


def value_types(path, number):
    """{place: (substitution token, python3-evtx's value type)} of one record, a place being
    "Element", "Element@attribute" or "Data:Name"."""
    import Evtx.Nodes as nodes

    out = {}
    with evtx.Evtx(path) as log:
        record = next(r for r in log.records() if r.record_num() == number)
        subs = record.root().substitutions()

        def kind(node):
            sub = subs[node.index()]
            optional = isinstance(node, nodes.ConditionalSubstitutionNode)
            return ("optional" if optional else "normal", type(sub).__name__)

        def walk(node):
            name = node.tag_name()
            for child in node.children():
                if isinstance(child, nodes.AttributeNode):
                    value = child.attribute_value()
                    attr = child.attribute_name().string()
                    if isinstance(value, nodes.ValueNode) and name == "Data" and attr == "Name":
                        name = "Data:" + value.children()[0].string()
                    elif not isinstance(value, nodes.ValueNode):
                        out[f"{node.tag_name()}@{attr}"] = kind(value)
            for child in node.children():
                if isinstance(child, nodes.OpenStartElementNode):
                    walk(child)
                elif isinstance(child, (nodes.NormalSubstitutionNode,
                                        nodes.ConditionalSubstitutionNode)):
                    out[name] = kind(child)

        for node in record.root().template().children():
            if isinstance(node, nodes.OpenStartElementNode):
                walk(node)
    return out


def check_types(name, path, number, want):
    got = value_types(path, number)
    wrong = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
    if wrong:
        fail(f"{name}: record {number}: value types (got, want): {wrong}")
    else:
        print(f"ok: {name}: record {number}: {len(want)} value types")


def check_templates(name, path):
    """Each chunk defines several templates, each once: in the first record that uses it;
    later records refer to it by offset."""
    counts = []
    with evtx.Evtx(path) as log:
        for chunk in log.chunks():
            defined = [r.root().template_instance().template_offset()
                       for r in chunk.records()
                       if r.root().template_instance().is_resident_template()]
            used = {r.root().template_instance().template_offset() for r in chunk.records()}
            guids = {chunk.templates()[offset].guid() for offset in defined}
            if len(guids) != len(defined) or set(defined) != used \
                    or set(chunk.templates()) != used:
                fail(f"{name}: a chunk at {chunk.offset()} defines templates {defined}, "
                     f"uses {sorted(used)}, lists {sorted(chunk.templates())}")
                return
            counts.append(len(used))
    if min(counts[:-1]) < 3:
        fail(f"{name}: templates per full chunk: {counts}")
    else:
        print(f"ok: {name}: templates per chunk: {counts}")


def nine_digit_times(path, out):
    """The log with each "...ffffffZ" time written "...ffffff000Z", as ONTAP writes them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(out, "w", encoding="utf-8") as f:
        f.write(re.sub(r'(SystemTime="[^"]*\.\d{6})Z"', r'\g<1>000Z"', text))


def check_compare(tmp):
    """evtx_tree.py compare takes python3-evtx's renderings of typed values for Windows' and
    nothing more, and fails on any other difference."""
    cases = [
        ("0x00000100", "0x100", True),
        ("0x0000000000000100", "0x100", True),
        ("0x00000100", "0x0100", False),  # not how Windows renders it
        ("0x00000101", "0x100", False),
        ("{3cb2a168-fe19-4a4e-bdad-dcf422f13473}", "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}", True),
        ("{3cb2a168-fe19-4a4e-bdad-dcf422f13473}", "{3cb2a168-FE19-4A4E-BDAD-DCF422F13473}",
         False),
        ("2026-01-01 00:00:00.123455", "2026-01-01T00:00:00.123456700Z", True),
        ("2026-01-01 00:00:00.123456", "2026-01-01T00:00:00.123456700Z", False),
        ("2026-01-01 00:00:00", "2026-01-01T00:00:00.000000000Z", True),
        ("2026-01-01 00:00:00", "2026-01-01T00:00:00.000001000Z", False),
        ("a\r\nb", "a\nb", False),
        ("true", "True", False),
    ]
    for a, b, want in cases:
        if evtx_tree.same_value(a, b) != want or evtx_tree.same_value(b, a) != want:
            fail(f"evtx_tree.same_value({a!r}, {b!r}) is not {want}")
    one = {"record": 1, "event": evtx_tree.tree("Event", WIN, [["a", "1"]], ["x"])}
    changes = [
        {"record": 2, "event": one["event"]},
        {"record": 1, "event": evtx_tree.tree("Event", WIN, [["a", "2"]], ["x"])},
        {"record": 1, "event": evtx_tree.tree("Event", WIN, [["b", "1"]], ["x"])},
        {"record": 1, "event": evtx_tree.tree("Event", "", [["a", "1"]], ["x"])},
        {"record": 1, "event": evtx_tree.tree("Event", WIN, [["a", "1"]], ["x", "y"])},
        {"record": 1, "event": evtx_tree.tree("Event", WIN, [["a", "1"]], ["x "])},
    ]
    paths = [os.path.join(tmp, f"{n}.jsonl") for n in ("one", "same", "other")]
    for path, item in zip(paths[:2], (one, one)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(item) + "\n")
    for other in [None] + changes:
        if other is not None:
            with open(paths[2], "w", encoding="utf-8") as f:
                f.write(json.dumps(other) + "\n")
        got = subprocess.run(["/usr/bin/python3", EVTX_TREE, "compare", paths[0],
                              paths[1] if other is None else paths[2]],
                             capture_output=True, text=True, check=False).returncode
        if got != (0 if other is None else 1):
            fail(f"evtx_tree.py compare of {one} and {other or one}: exit {got}")


with tempfile.TemporaryDirectory() as tmp:
    check_compare(tmp)
    odd = os.path.join(tmp, "odd.xml")
    with open(odd, "w", encoding="utf-8") as f:
        f.write(ODD_LOG)
    path = os.path.join(tmp, "odd.evtx")
    summary = run([XML2EVTX, odd, path, "--summary", "--untyped"])
    if '"chunks": 1' not in summary:
        fail(f"odd values: expected one chunk: {summary}")
    check("odd values, one chunk", path, [odd])
    check_trees("odd values, one chunk", path, [odd])
    run([XML2EVTX, odd, path, "--windows-types"])
    check_trees("odd values, typed", path, [odd])

    # Many events of every kind, with the generator's unusual XML; chunks as full as they go,
    # and chunks of seven records.
    log = os.path.join(tmp, "mix.xml")
    ids = ",".join(STORED_IDS + ["5145", "4670"])
    run([GEN, "--events", "600", "--seed", "7", "--mix", ids, "--tricky", "0.3", "-o", log])
    path = os.path.join(tmp, "mix.evtx")
    summary = run([XML2EVTX, log, path, "--summary", "--untyped"])
    if re.search(r'"chunks": (\d+)', summary) is None or '"chunks": 1}' in summary:
        fail(f"generated log: expected several chunks: {summary}")
    check("generated log, full chunks", path, [log])
    run([XML2EVTX, log, path, "--chunk-records", "7", "--untyped"])
    check("generated log, chunks of 7", path, [log])

    run([XML2EVTX, log, path, "--filetime-system-time", "--untyped"])
    check("generated log, SystemTime as FILETIME", path, [log], filetimes=True)

    # A file written in two goes, the second continuing the first one's last chunk.
    part_a, part_b = os.path.join(tmp, "a.xml"), os.path.join(tmp, "b.xml")
    split_log(log, 400, part_a, part_b)
    path = os.path.join(tmp, "appended.evtx")
    run([XML2EVTX, part_a, path, "--first-record", "500", "--untyped"])
    run([XML2EVTX, part_b, path, "--append", "--untyped"])
    check("appended, from record 500", path, [part_a, part_b], first_record=500)

    # The Windows options.
    for keep in (False, True):
        values = os.path.join(tmp, f"values-{keep}.xml")
        with open(values, "w", encoding="utf-8") as f:
            f.write(values_log(keep))
        namespaces = ["--namespaces", "keep" if keep else "windows"]
        for typed in (["--untyped"], ["--windows-types"]):
            path = os.path.join(tmp, "values.evtx")
            run([XML2EVTX, values, path] + namespaces + typed)
            check_trees(f"values, namespaces {namespaces[1]}, {'typed' if '--windows-types' in typed else 'untyped'}",
                        path, [values], namespaces)
    # Each value typed as Windows types it, and only where it renders as its text.
    o, n = "optional", "normal"
    string, null = "WstringTypeNode", "NullTypeNode"
    check_types("values, typed", path, 1, {
        "Provider@Guid": (o, "GuidTypeNode"), "EventID": (o, "UnsignedWordTypeNode"),
        "EventID@Qualifiers": (o, null), "Version": (o, "UnsignedByteTypeNode"),
        "Level": (o, "UnsignedByteTypeNode"), "Task": (o, null),
        "Opcode": (o, "UnsignedByteTypeNode"), "Keywords": (o, "Hex64TypeNode"),
        "TimeCreated@SystemTime": (o, "FiletimeTypeNode"), "Correlation@ActivityID": (o, null),
        "Correlation@RelatedActivityID": (o, null), "Security@UserID": (o, null),
        "EventName": (o, string), "Data:SubjectUserSid": (o, "SIDTypeNode"),
        "Data:TargetUserSid": (o, "SIDTypeNode"), "Data:AccessMask": (o, "Hex32TypeNode"),
        "Data:HandleID": (o, "Hex64TypeNode"), "Data:Zero": (o, "Hex32TypeNode"),
        "Data:Padded": (o, string), "Data:Upper": (o, string), "Data:Guid": (o, "GuidTypeNode"),
        "Data:LowerGuid": (o, string), "Data:NotSid": (o, string), "Data:Number": (o, string),
    })
    check_types("values, typed", path, 4, {
        "Data:Space": (o, string), "Data@e": (n, string),  # empty: a normal substitution
    })
    for number, time in ((7, "FiletimeTypeNode"), (8, string), (9, string)):
        check_types("values, typed", path, number, {"TimeCreated@SystemTime": (o, time)})
    check_types("values, typed", path, 11, {"Level": (o, "UnsignedByteTypeNode"),
                                            "Version": (o, null), "Keywords": (o, null)})
    run([XML2EVTX, values, path, "--untyped"])
    check_types("values, untyped", path, 1, {
        "EventID": (n, string), "Keywords": (n, string), "TimeCreated@SystemTime": (n, string),
        "Data:AccessMask": (n, string), "Data:SubjectUserSid": (n, string),
    })

    nine = os.path.join(tmp, "mix9.xml")
    nine_digit_times(log, nine)
    for tail in range(4):
        path = os.path.join(tmp, f"packed{tail}.evtx")
        run([XML2EVTX, nine, path, "--windows-types", "--chunk-tail", str(tail)])
        check_trees(f"generated log, typed, chunks packed to {tail} bytes from the end", path,
                    [nine])
    check_templates("generated log, typed", path)
    path = os.path.join(tmp, "packed7.evtx")
    run([XML2EVTX, nine, path, "--chunk-records", "7", "--chunk-tail", "1", "--untyped"])
    check_trees("generated log, untyped, chunks of 7 padded to 1 byte from the end", path, [nine])
    path = os.path.join(tmp, "appended.evtx")
    split_log(nine, 400, part_a, part_b)
    run([XML2EVTX, part_a, path, "--first-record", "500", "--windows-types", "--chunk-tail", "2"])
    run([XML2EVTX, part_b, path, "--append", "--windows-types", "--chunk-tail", "2"])
    check_trees("appended, typed, from record 500", path, [part_a, part_b], first_record=500)

if failures:
    print(f"{len(failures)} failed", file=sys.stderr)
    sys.exit(1)

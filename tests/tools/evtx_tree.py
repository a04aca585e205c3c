#!/usr/bin/python3
"""Element trees of EVTX records, one JSON line per record, to check a decoder against.

  evtx_tree.py python FILE.evtx
      what python3-evtx parses from each record, put together as Windows renders it
  evtx_tree.py source FILE.xml [--namespace-mode windows|keep] [--first-record N]
      what xml2evtx means to write for each Event below the root of an XML audit log
  evtx_tree.py compare A.jsonl B.jsonl
      exit 0 when both hold the same records, else print the first differences and exit 1

A line is {"record": N, "event": TREE}, TREE being
  {"name": LOCAL, "ns": URI_OR_EMPTY, "attrs": [[NAME, VALUE], ...], "children": [...]}
with TREEs and texts as children. Attributes are in document order, namespace declarations
left out; NAME is the local name of an attribute in no namespace, else "{URI}local" (the
prefix a file uses is not part of the tree). Texts are exact: adjacent pieces merged into one
string, empty texts left out, CDATA sections and character and entity references as the
characters they stand for.

python mode walks python3-evtx's parse of each record (its nodes, not its XML text, which
drops some control characters and which an XML parser would normalise). Where python3-evtx's
own XML rendering differs from Windows', the walk does what Windows does: an optional
substitution whose value is NULL leaves out the attribute or element around it (python3-evtx
renders an empty value). Typed values are python3-evtx's renderings (value.string()); compare
knows how those differ from Windows'.

source mode reads the XML as xml2evtx does (expat: entities of the document expanded, CDATA
as text, comments and processing instructions left out) and applies its rules: the Events
below the root in ONTAP's audit-log namespace (with --namespace-mode keep, also those in no
namespace) are numbered in order from --first-record; a text of only blanks (space, tab, CR,
LF) in an element with child elements is left out; with --namespace-mode windows (the
default) ONTAP's namespace becomes Windows' event namespace and no namespace becomes
urn:xml2evtx:no-namespace, with keep every element keeps its own.
"""
import datetime
import json
import re
import sys
import xml.etree.ElementTree as ET

ONTAP = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog"
WINDOWS = "http://schemas.microsoft.com/win/2004/08/events/event"
NO_NAMESPACE = "urn:xml2evtx:no-namespace"
XML_NS = "http://www.w3.org/XML/1998/namespace"
BLANKS = " \t\r\n"


def tree(name, ns, attrs, children):
    return {"name": name, "ns": ns, "attrs": attrs, "children": children}


def add_text(children, text):
    """Appends `text`, merged into a text just before it; empty texts are left out."""
    if not text:
        return
    if children and isinstance(children[-1], str):
        children[-1] += text
    else:
        children.append(text)


# ---- source ----


def split_tag(tag):
    if tag.startswith("{"):
        uri, local = tag[1:].split("}", 1)
        return uri, local
    return "", tag


def source_tree(e, map_uri):
    uri, local = split_tag(e.tag)
    attrs = [[k, v] for k, v in e.attrib.items()]
    kids = list(e)
    children = []
    if not (kids and e.text is not None and e.text.strip(BLANKS) == ""):
        add_text(children, e.text or "")
    for k in kids:
        children.append(source_tree(k, map_uri))
        if not (k.tail is not None and k.tail.strip(BLANKS) == ""):
            add_text(children, k.tail or "")
    return tree(local, map_uri(uri), attrs, children)


def source(path, mode, first):
    if mode == "keep":
        def map_uri(uri):
            return uri
        events = {"{%s}Event" % ONTAP, "Event"}
    else:
        def map_uri(uri):
            return WINDOWS if uri == ONTAP else NO_NAMESPACE if uri == "" else uri
        events = {"{%s}Event" % ONTAP}
    root = ET.parse(path).getroot()
    number = first
    for e in root:
        if e.tag in events:
            yield {"record": number, "event": source_tree(e, map_uri)}
            number += 1


# ---- python ----

ENTITIES = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}


class Walker:
    """Puts a record's template and substitution values together as Windows does."""

    def __init__(self, nodes, subs):
        self.nodes, self.subs = nodes, subs

    def content(self, node):
        """The text of one content node, or None when it is an optional substitution that is
        NULL (the caller leaves out what encloses it)."""
        n = self.nodes
        if isinstance(node, n.ValueNode):
            return node.children()[0].string()
        if isinstance(node, n.CDataSectionNode):
            return node.cdata()
        if isinstance(node, n.CharacterReferenceNode):
            return chr(node.entity())
        if isinstance(node, n.EntityReferenceNode):
            name = node.entity_reference()[1:-1]
            return ENTITIES.get(name, node.entity_reference())
        if isinstance(node, (n.NormalSubstitutionNode, n.ConditionalSubstitutionNode)):
            sub = self.subs[node.index()]
            if isinstance(node, n.ConditionalSubstitutionNode) and isinstance(sub, n.NullTypeNode):
                return None
            return sub
        return ""

    def element(self, node, scope):
        """The tree of an element node, or None when Windows leaves it out."""
        n = self.nodes
        raw_attrs, children = [], []
        scope = dict(scope)
        for child in node.children():
            if isinstance(child, n.AttributeNode):
                value = self.content(child.attribute_value())
                if value is None:
                    continue
                if not isinstance(value, str):
                    value = value.string()
                name = child.attribute_name().string()
                if name == "xmlns":
                    scope[""] = value
                elif name.startswith("xmlns:"):
                    scope[name[6:]] = value
                else:
                    raw_attrs.append([name, value])
        for child in node.children():
            if isinstance(child, n.AttributeNode):
                continue
            if isinstance(child, n.OpenStartElementNode):
                sub_tree = self.element(child, scope)
                if sub_tree is not None:
                    children.append(sub_tree)
                continue
            value = self.content(child)
            if value is None:
                return None
            if isinstance(value, n.BXmlTypeNode):
                children.extend(walk_root(n, value.root(), scope))
            elif isinstance(value, str):
                add_text(children, value)
            else:
                add_text(children, value.string())
        prefix, _, local = node.tag_name().rpartition(":")
        attrs = []
        for name, value in raw_attrs:
            if ":" in name:
                p, _, l = name.partition(":")
                name = "{%s}%s" % (XML_NS if p == "xml" else scope.get(p, "?" + p), l)
            attrs.append([name, value])
        return tree(local, scope.get(prefix, "?" + prefix) if prefix else scope.get("", ""),
                    attrs, children)


def walk_root(nodes, root, scope):
    walker = Walker(nodes, root.substitutions())
    out = []
    for node in root.template().children():
        if isinstance(node, nodes.OpenStartElementNode):
            t = walker.element(node, scope)
            if t is not None:
                out.append(t)
    return out


def python(path):
    import Evtx.Evtx as evtx
    import Evtx.Nodes as nodes

    with evtx.Evtx(path) as log:
        for record in log.records():
            trees = walk_root(nodes, record.root(), {"": ""})
            event = trees[0] if len(trees) == 1 else {"trees": trees}
            yield {"record": record.record_num(), "event": event}


# ---- compare ----

# Where python3-evtx renders a type otherwise than Windows, a value in python3-evtx's form
# equals one in Windows' form that stands for the same thing. Nothing else is normalised.
#
# FILETIME: python3-evtx "YYYY-MM-DD HH:MM:SS[.ffffff]", computed in floating point from
# the 100 ns count (up to 2 us off); Windows "YYYY-MM-DDTHH:MM:SS.fffffff00Z". Equal when
# python3-evtx's computation on the Windows value gives its text.
PY_TIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{6})?$")
WIN_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{7})00Z$")
# HexInt32 and HexInt64: python3-evtx pads to 8 or 16 digits; Windows has no leading zeros.
PY_HEX = re.compile(r"0x(?:[0-9a-f]{8}|[0-9a-f]{16})$")
WIN_HEX = re.compile(r"0x(?:0|[1-9a-f][0-9a-f]*)$")
# GUID: python3-evtx lowercase, Windows uppercase.
PY_GUID = re.compile(r"\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$")
WIN_GUID = re.compile(r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")


def as_python_evtx_renders(m):
    """The text python3-evtx gives for the FILETIME of a matched Windows rendering."""
    y, mo, d, h, mi, sec, fraction = (int(g) for g in m.groups())
    days = (datetime.date(y, mo, d) - datetime.date(1601, 1, 1)).days
    filetime = (((days * 24 + h) * 60 + mi) * 60 + sec) * 10_000_000 + fraction
    try:
        # As Evtx.BinaryParser.parse_filetime computes it.
        at = datetime.datetime.utcfromtimestamp(float(filetime) * 1e-7 - 11644473600)
    except ValueError:
        at = datetime.datetime.min
    return at.isoformat(" ")


def same_value(a, b):
    if a == b:
        return True
    for x, y in ((a, b), (b, a)):
        w = WIN_TIME.match(y)
        if w and PY_TIME.match(x):
            return as_python_evtx_renders(w) == x
        if PY_HEX.match(x) and WIN_HEX.match(y):
            return int(x, 16) == int(y, 16)
        if PY_GUID.match(x) and WIN_GUID.match(y):
            return x.upper() == y
    return False


def differences(a, b, path, out):
    if isinstance(a, str) or isinstance(b, str):
        if not (isinstance(a, str) and isinstance(b, str) and same_value(a, b)):
            out.append((path, a, b))
        return
    if "trees" in a or "trees" in b:
        if a != b:
            out.append((path, a, b))
        return
    here = "%s/%s" % (path, a["name"])
    if (a["name"], a["ns"]) != (b["name"], b["ns"]):
        out.append((here + " (name, ns)", [a["name"], a["ns"]], [b["name"], b["ns"]]))
        return
    names_a = [k for k, _ in a["attrs"]]
    names_b = [k for k, _ in b["attrs"]]
    if names_a != names_b:
        out.append((here + " attributes", names_a, names_b))
    else:
        for (k, va), (_, vb) in zip(a["attrs"], b["attrs"]):
            if not same_value(va, vb):
                out.append(("%s@%s" % (here, k), va, vb))
    ca, cb = a["children"], b["children"]
    for i, (x, y) in enumerate(zip(ca, cb)):
        differences(x, y, "%s[%d]" % (here, i), out)
    if len(ca) != len(cb):
        out.append((here + " children", len(ca), len(cb)))


def load(path):
    records = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                item = json.loads(line)
                records[item["record"]] = item["event"]
    return records


def compare(path_a, path_b, limit=10):
    a, b = load(path_a), load(path_b)
    found = []
    for number in sorted(set(a) | set(b)):
        if number not in a or number not in b:
            found.append((number, "", "present" if number in a else "missing",
                          "present" if number in b else "missing"))
            continue
        diffs = []
        differences(a[number], b[number], "", diffs)
        found += [(number,) + d for d in diffs]
        if len(found) >= limit:
            break
    for number, where, x, y in found[:limit]:
        print("record %d %s:\n  %s: %s\n  %s: %s" % (
            number, where or "/", path_a, json.dumps(x, ensure_ascii=False),
            path_b, json.dumps(y, ensure_ascii=False)))
    if not found:
        print("same: %d records" % len(a))
    return 1 if found else 0


def main(argv):
    usage = __doc__.split("\n\n")[1]
    if len(argv) < 3:
        sys.exit(usage)
    mode = argv[1]
    if mode == "compare" and len(argv) == 4:
        return compare(argv[2], argv[3])
    if mode == "python" and len(argv) == 3:
        lines = python(argv[2])
    elif mode == "source":
        rest, ns_mode, first = argv[3:], "windows", 1
        while rest:
            if rest[0] == "--namespace-mode" and len(rest) > 1 and rest[1] in ("windows", "keep"):
                ns_mode = rest[1]
            elif rest[0] == "--first-record" and len(rest) > 1 and rest[1].isdigit():
                first = int(rest[1])
            else:
                sys.exit(usage)
            rest = rest[2:]
        lines = source(argv[2], ns_mode, first)
    else:
        sys.exit(usage)
    out = sys.stdout
    for item in lines:
        out.write(json.dumps(item, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

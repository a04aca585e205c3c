// A 4663 event as the EVTX test writer takes it, for tests that write EVTX files of their own.
#pragma once

#include <string>

#include "auditlog/evtx.h"
#include "evtx_writer.h"

namespace testing_support {

// A 4663 in Windows' event namespace whose ObjectName is `name` ("o{n}" when empty), at second
// n past midnight, 2026-01-01 UTC.
inline evtx_writer::Element evtx_event(int n, const std::string& name = "") {
  using evtx_writer::Element;
  Element system{"System", {}, "", {}, ""};
  system.children.push_back({"EventID", {}, "4663", {}, ""});
  system.children.push_back(
      {"TimeCreated",
       {{"SystemTime", "", evtx_writer::filetime_from_unix_micros((1767225600LL + n) * 1000000)}},
       "",
       {},
       ""});
  Element data{"EventData", {}, "", {}, ""};
  data.children.push_back({"Data",
                           {{"Name", "ObjectName", {}}},
                           name.empty() ? "o" + std::to_string(n) : name,
                           {},
                           ""});
  return Element{
      "Event", {{"xmlns", std::string(evtx::EVENT_NAMESPACE_URI), {}}}, "", {system, data}, ""};
}

}  // namespace testing_support

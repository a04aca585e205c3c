// The event of an EVTX record as XML text, for tests that look at what a record holds with the
// XML tools they already have: decoded by the production decoder, written back as XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/evtx.h"
#include "evtx_writer.h"
#include "support/support.h"

namespace testing_support {

// Appends `text` to `out` as XML text, or as an attribute value, that an XML parser reads back
// exactly: markup characters, and line breaks and tabs where a parser would change them, as
// references.
void escape(std::string& out, std::string_view text, bool attribute);

// An element that the EVTX test writer takes, as XML text that reads back as the same element
// (its namespace declarations are its xmlns attributes).
std::string element_xml(const evtx_writer::Element& e);

// The record's event as an XML document (each element declares its namespace where it differs
// from its parent's; texts and attribute values escaped so that they read back exactly).
// Throws binxml::Damaged.
std::string record_xml(const evtx::Record& record);

// The file offsets of the records in chunk `index` of the EVTX file at `path`, in order, as far
// as the chunk header vouches for them.
std::vector<std::uint64_t> record_offsets(const fs::path& path, std::size_t index);

// Sets the checksums of chunk `index` to what its bytes now hold, so that damage made inside a
// record is left to the record's own checks.
void reseal_chunk(const fs::path& path, std::size_t index);

}  // namespace testing_support

// evtx-records: prints what the service's EVTX reader makes of each record of a file, one JSON
// object per line, for comparing it with other readers of the format:
//
//   {"record": N, "event": TREE}         TREE = {"name": LOCAL, "ns": URI, "attrs": [[NAME,
//                                        VALUE], ...], "children": [TREE or TEXT, ...]}; an
//                                        attribute in a namespace is named {URI}local
//   {"record": N, "error": MESSAGE}      the record's binary XML cannot be decoded
//   {"damage": OFFSET, "message": TEXT}  a chunk or record the walk skipped
//
// Namespaces are as written (no namespace is read as another); adjacent texts are one text.
//
// usage: evtx-records FILE.evtx
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/binxml.h"
#include "auditlog/evtx.h"
#include "auditlog/xml.h"

namespace {

using nlohmann::ordered_json;

// Builds the tree of one record's event.
class TreeBuilder final : public xml::Handler {
 public:
  void start_element(const char* name, const char** attributes) override {
    std::string_view n(name), uri;
    if (auto cut = n.find(xml::NAMESPACE_SEPARATOR); cut != std::string_view::npos) {
      uri = n.substr(0, cut);
      n.remove_prefix(cut + 1);
    }
    ordered_json e = {{"name", n},
                      {"ns", uri},
                      {"attrs", ordered_json::array()},
                      {"children", ordered_json::array()}};
    for (const char** a = attributes; *a != nullptr; a += 2) {
      std::string name = a[0];  // one in a namespace as {URI}local, whatever its prefix
      if (auto cut = name.find(xml::NAMESPACE_SEPARATOR); cut != std::string::npos) {
        name = "{" + name.substr(0, cut) + "}" + name.substr(cut + 1);
      }
      e["attrs"].push_back({name, a[1]});
    }
    open_.push_back(std::move(e));
  }
  void end_element() override {
    ordered_json e = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) {
      root = std::move(e);
    } else {
      open_.back()["children"].push_back(std::move(e));
    }
  }
  void text(const char* data, std::size_t length) override {
    auto& children = open_.back()["children"];
    if (!children.empty() && children.back().is_string()) {
      children.back() = children.back().get<std::string>() + std::string(data, length);
    } else {
      children.push_back(std::string(data, length));
    }
  }

  ordered_json root;

 private:
  std::vector<ordered_json> open_;
};

class Printer final : public evtx::Visitor {
 public:
  void record(const evtx::Record& r) override {
    ordered_json line = {{"record", r.number}};
    try {
      TreeBuilder tree;
      decoder_.decode(r.chunk, r.begin, r.end, tree);
      line["event"] = std::move(tree.root);
    } catch (const binxml::Damaged& e) {
      line["error"] = e.what();
    }
    std::puts(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  }
  bool damaged(const evtx::Damage& d) override {
    ordered_json line = {{"damage", d.offset}, {"message", d.message}};
    std::puts(line.dump().c_str());
    return true;
  }

 private:
  binxml::Decoder decoder_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: evtx-records FILE.evtx\n");
    return 2;
  }
  try {
    Printer printer;
    evtx::walk_records(argv[1], 0, printer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "evtx-records: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A whole document parsed into one xml::Tree, its root element first: the plain reading that
// the tests and the fuzz target hold the streaming reader and the extractors against.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auditlog/xml.h"

namespace testing_support {

class XmlDocument final : private xml::Handler {
 public:
  // Throws what xml::Parser::feed throws.
  XmlDocument(std::string_view text, const xml::NameTable& names,
              std::vector<std::string> kept_attributes)
      : tree_(names, std::move(kept_attributes)) {
    xml::Parser parser(*this);
    parser.feed(text, true);
  }
  xml::Element root() const { return tree_.element(0); }
  const xml::Tree& tree() const { return tree_; }

 private:
  void start_element(const char* name, const char** attributes) override {
    tree_.open(tree_.names().find(name), attributes);
  }
  void end_element() override { tree_.close(); }
  void text(const char* data, std::size_t length) override { tree_.text(data, length); }

  xml::Tree tree_;
};

}  // namespace testing_support

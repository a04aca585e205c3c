/*
 * Serves paths baked in by compile-time macros; each is copied into a function-local static on its
 * accessor's first call, so the returned reference outlives the caller.
 */
#include "support/build_paths.h"

namespace testing_support {

const std::string& source_dir() {
  static const std::string dir = SVMAC_SOURCE_DIR;
  return dir;
}

const std::string& collector_binary() {
  static const std::string path = SVMAC_BINARY;
  return path;
}

const std::string& gen_auditlog_binary() {
  static const std::string path = SVMAC_GEN_AUDITLOG;
  return path;
}

const std::string& xml2evtx_binary() {
  static const std::string path = SVMAC_XML2EVTX;
  return path;
}

}  // namespace testing_support

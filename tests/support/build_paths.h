// Where the tests find the source tree and the programs the build made. They are compiled into
// one small file only, so that the other test sources do not depend on where the clone is and
// a compiler cache finds their objects again from any clone.
#pragma once

#include <string>

namespace testing_support {

// The project's source directory (sql/, packaging/, tests/support/ files are read from it).
const std::string& source_dir();
// The service's binary, and the tools the tests run.
const std::string& collector_binary();
const std::string& gen_auditlog_binary();
const std::string& xml2evtx_binary();

}  // namespace testing_support

#include "service/cycle.h"

namespace service {

void start_up(JobRunner& /*jobs*/) {}

}  // namespace service

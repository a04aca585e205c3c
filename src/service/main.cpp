#include "service/service.h"

int main() { return service::run(); }

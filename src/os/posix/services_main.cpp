// velo_services: the machine's service supervisor. Started on demand by the
// service control of the os layer; not meant to be run by hand.

#include "posix/ServiceDetail.h"

int main(int argc, char** argv) { return os::detail::RunServiceSupervisor(argc, argv); }

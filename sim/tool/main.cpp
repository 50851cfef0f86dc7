// drover-sim: manages a simulated USB bus for drover (see RunSimTool), and presents one of its
// devices to a virtual machine over usbredir (see RunServe).
#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "sim/tool/usbredir_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string out, err;
  // serve runs until it is stopped, so its messages cannot wait for the end.
  const int status = args.size() > 1 && args[1] == "serve" ? drover::sim::RunServe(args, err)
                                                           : drover::sim::RunSimTool(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}

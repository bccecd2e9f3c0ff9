// driver-sim: simulated driver processes connected to the driver management service. See
// `driver-sim --help`.

#include "link/testing/sim_driver.h"

int main(int argc, char** argv) { return zolvex::link::testing::RunDriverSim(argc, argv); }

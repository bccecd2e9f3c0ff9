// driver-sim as a child process of the link's tests.

#include "link/testing/sim_driver.h"

int main(int argc, char** argv) { return zolvex::link::testing::RunDriverSim(argc, argv); }

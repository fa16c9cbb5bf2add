/*
 * Returns exit status 0 whatever arguments it is given.
 */
#include "lib.hpp"

namespace davuriderivo {

int run_main(int, char**) { return 0; }

}  // namespace davuriderivo

#include "lib.hpp"

int main(int argc, char** argv) { return davuriderivo::run_main(argc, argv); }

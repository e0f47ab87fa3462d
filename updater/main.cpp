#include "upgrade.h"

int main(int argc, char **argv) { return up_main(argc, argv); }

#include "cmd/commands.h"

int main(int argc, char** argv) { return wexlam::cmd::Execute(argc, argv); }

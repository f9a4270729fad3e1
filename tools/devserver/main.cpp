#include "tools/devserver/cli.h"

int main(int argc, char** argv) { return wexlam::devserver::RunCli(argc, argv); }

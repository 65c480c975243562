/*
 * Program entry: passes the arguments, platform factory and embedded page assets to fw::run.
 */
#include "platform/platform.h"
#include "shell/page_assets.h"
#include "shell/run.h"

int main(int argc, char** argv) { fw::run(argc, argv, fw::make_platform, fw::embedded_page_assets); }

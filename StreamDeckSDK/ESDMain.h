// The frame entry: validates the launch arguments, sets up localization and logging, and runs the
// connection with the host. Returns 1 for rejected arguments, 0 once the connection has ended.
#pragma once

class ESDBasePlugin;

int esd_main(int argc, const char* const argv[], ESDBasePlugin* plugin);

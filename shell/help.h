// The help text: its first block, a key wait (for keys typed by a person),
// its second block.
#pragma once

void show_help();

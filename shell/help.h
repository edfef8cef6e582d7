// The help text: its first block, a key wait, its second block.
#pragma once

void show_help();
